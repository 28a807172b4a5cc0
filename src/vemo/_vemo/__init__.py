"""vemo's helpers written in Python, imported by the extension module when it first needs them."""
