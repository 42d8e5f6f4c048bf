"""The tag of a function across the application-image interface.

One rule for both sides: the export table's generator tags every exported
function with it, and the image packer writes it into the image's import
stubs. The tag is the first four bytes of the MD5 digest of the function's
name, read big-endian (the rule the RPC calls between the processors use
too)."""
import hashlib


def tag(name):
    return int.from_bytes(hashlib.md5(name.encode('ascii')).digest()[:4], 'big')
