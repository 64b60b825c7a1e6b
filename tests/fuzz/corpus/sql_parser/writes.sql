UPDATE ns.t SET a = 1, b = 'x', c = TRUE, d = NULL WHERE id >= 2 AND e NOT LIKE 'y%'; ALTER TABLE t ADD COLUMN v vector(3); ALTER TABLE t ADD n decimal(10, 2)
