/*
 * Hands control to quorvel::run, which ends the process itself.
 */
#include "shell/run.h"

int main() {
    quorvel::run();
}
