#pragma once

// Banner-only test: the dispatcher prints its two banners around it.
void audio_test();
