#pragma once

struct tsdev;

// Builds the touch panel's filter chain from the program's own description rather than from
// the library's configuration file: input (raw, grab_events=1), pthres (pmin=1), variance
// (delta=30), dejitter (delta=100), linear. Stops at the first module that fails and returns its
// result; 0 when all five are attached.
int ts_load_builtins(tsdev* ts);

// The configuration step of the touch panel test (the library has a ts_config of its own, which
// reads its configuration file): the built-in chain.
int touchpanel_config(tsdev* ts);
