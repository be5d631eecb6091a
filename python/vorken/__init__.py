"""vorken: fast lossless compression of greyscale images of 1 to 16 bits.

    >>> import numpy as np, vorken
    >>> image = np.arange(48 * 64, dtype=np.uint16).reshape(48, 64) % 4096
    >>> data = vorken.compress(image)              # 12 bits: the smallest depth that fits
    >>> vorken.info(data)["bpp"]
    12
    >>> bool((vorken.decompress(data) == image).all())
    True

The bytes are those of `vorken c` for the same image and switches, so files
written here restore with `vorken d` and the other way round. Calls release
the GIL: threads coding different images run at the same time. For Zarr and
Dask, see vorken.numcodecs.
"""

from ._errors import VorkenError
from ._vorken import __version__, compress, decompress, info

__all__ = ["VorkenError", "compress", "decompress", "info", "__version__"]
