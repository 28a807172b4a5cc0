/*
 * Prints one fixed line and returns 0 for success.
 */
#include <stdio.h>

int main(void) {
    printf("hello from a program built by vemo.build\n");
    return 0;
}
