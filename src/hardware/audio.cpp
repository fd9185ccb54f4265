/*
 * An empty test: it returns at once and cannot fail.
 */
#include "hardware/audio.hpp"

void audio_test() {}
