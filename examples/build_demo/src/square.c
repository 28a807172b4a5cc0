/* Returns x times itself; the product must fit in int. */
int square(int x) { return x * x; }
