#pragma once

// Checks the Glamo graphics chip: one mebibyte of video memory, then 100 commands through its
// command queue. Ends the process with status 1 when the chip cannot be mapped.
void graphics_test();
