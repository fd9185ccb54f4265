#pragma once

// The modem tests hand a prepared input file from the working directory to the modem utility.
void gsm_test();
void dial_test();
