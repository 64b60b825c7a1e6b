"""Small helpers shared by the Python tests (imported as a plain module from this folder)."""
import gc

import quelmar


def ids_of(results):
    """The ids of a result page, in order."""
    return list(results.to_pandas()["id"])


def reopen(path):
    """A new connection after the old handles were dropped, so the database is read back from disk."""
    gc.collect()
    return quelmar.connect(path)
