/*
 * Runs phonectl through the shell with a file as its standard input; its exit status is ignored.
 */
#include "hardware/modem.hpp"

#include <base/io.hpp>

#include <cstdio>

void gsm_test() {
    std::printf(" print GSM firmware version: \n");
    io::run_shell("phonectl -m atcmd<printCGMR ");
}

void dial_test() {
    io::run_shell("phonectl -m shell<dialout");
}
