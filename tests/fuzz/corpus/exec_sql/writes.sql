DELETE FROM docs WHERE year < 2021 OR lang LIKE 'f%'; UPDATE docs SET lang = 'it', price = NULL WHERE id IN (1, 2); ALTER TABLE docs ADD COLUMN stars int; DELETE FROM docs
