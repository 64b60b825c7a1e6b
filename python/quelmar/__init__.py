"""quelmar: an embedded hybrid-retrieval database."""

# The extension links the Arrow C++ libraries shipped inside pyarrow; importing pyarrow first loads them.
import pyarrow as _pyarrow  # noqa: F401

from . import _quelmar_sdk
from ._quelmar_sdk import *  # noqa: F401,F403

__version__ = _quelmar_sdk.__version__
