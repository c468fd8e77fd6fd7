/* A wrapper stand-in that exits 0 at once: linked statically, so one run is the bare cost of a
 * spawn. */
int main(void) {
    return 0;
}
