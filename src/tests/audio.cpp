/*
 * Defines the audio test as an empty function that returns at once.
 */
#include "tests/audio.hpp"

void audio_test() {}
