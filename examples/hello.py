# The smallest vemo program: import the module and call into it.
import vemo

vemo.main()
print("vemo imported; shared value store vemo.g =", vemo.g)
