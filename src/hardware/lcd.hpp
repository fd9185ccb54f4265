#pragma once

#include <base/io.hpp>

#include <cstdint>
#include <linux/fb.h>

// The virtual console taken for the test: its open descriptor and the console visible before.
struct lcd_console {
    io::Fd fd;
    int saved_vt;
};

// The mapped framebuffer and its geometry. `map` is where the fill draws; in a run it is the
// memory that `mapping` owns. The record gives its parts back in the order a run must: the
// mapping (declared last, so destroyed first), then the descriptor, then the record itself.
struct lcd_screen {
    uint8_t* map;
    int xres;
    int yres;
    int line_length;
    int bytes_per_pixel;
    io::Fd fd;
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
    io::Mapping mapping;
};

// Takes the first free virtual console, makes it the visible one and puts it into graphics
// mode. On failure prints why, closes what it opened and returns false.
bool lcd_switch_console(lcd_console* console);

// Puts the taken console back into text mode, makes the console visible before it visible
// again and closes the taken console's descriptor. Reports nothing.
void lcd_restore_console(lcd_console* console);

// Packs 16-bit red, green and blue intensities into a pixel value of the screen's layout.
uint32_t lcd_pack_color(const lcd_screen* screen, unsigned red, unsigned green, unsigned blue);

// Writes the low 16 bits of `pixel` into every visible pixel of a 2-byte-per-pixel screen, and
// nothing on any other; never outside the mapping.
void lcd_fill_screen(const lcd_screen* screen, uint32_t pixel);

// Shows full red, green and blue on the panel for two seconds each.
void lcd_test();
