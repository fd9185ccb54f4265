// Packing a colour into a pixel, and filling the mapped screen with it.

#include "hardware/lcd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

lcd_screen screen_with(fb_bitfield red, fb_bitfield green, fb_bitfield blue) {
    lcd_screen screen{};
    screen.var.red = red;
    screen.var.green = green;
    screen.var.blue = blue;
    return screen;
}

TEST(Lcd, PacksRgb565) {
    const lcd_screen s = screen_with({11, 5, 0}, {5, 6, 0}, {0, 5, 0});
    EXPECT_EQ(lcd_pack_color(&s, 0xFFFF, 0, 0), 0xF800u);
    EXPECT_EQ(lcd_pack_color(&s, 0, 0xFFFF, 0), 0x07E0u);
    EXPECT_EQ(lcd_pack_color(&s, 0, 0, 0xFFFF), 0x001Fu);
    EXPECT_EQ(lcd_pack_color(&s, 0xFFFF, 0xFFFF, 0xFFFF), 0xFFFFu);
    // The top bits of each intensity count; only the low 16 bits of the argument do.
    EXPECT_EQ(lcd_pack_color(&s, 0x8000, 0x8000, 0x8000), 0x8410u);
    EXPECT_EQ(lcd_pack_color(&s, 0x1FFFF, 0, 0), 0xF800u);
}

TEST(Lcd, ZeroLengthFieldContributesNothing) {
    const lcd_screen s = screen_with({11, 5, 0}, {5, 0, 0}, {0, 0, 0});
    EXPECT_EQ(lcd_pack_color(&s, 0xFFFF, 0xFFFF, 0xFFFF), 0xF800u);
    EXPECT_EQ(lcd_pack_color(&s, 0, 0xFFFF, 0xFFFF), 0u);
}

TEST(Lcd, PacksOtherLayouts) {
    const lcd_screen s = screen_with({16, 8, 0}, {8, 8, 0}, {0, 8, 0});
    EXPECT_EQ(lcd_pack_color(&s, 0xFFFF, 0, 0), 0xFF0000u);
    EXPECT_EQ(lcd_pack_color(&s, 0, 0xFFFF, 0xFFFF), 0x00FFFFu);
    // Fields longer than 16 bits mean nothing; they must not shift out of range either.
    const lcd_screen wide = screen_with({0, 24, 0}, {40, 8, 0}, {0, 0, 0});
    EXPECT_EQ(lcd_pack_color(&wide, 0xFFFF, 0xFFFF, 0), 0xFFFFu);
}

struct Panel {
    std::vector<uint8_t> memory;
    lcd_screen screen{};

    Panel(int xres, int yres, int line_length, size_t smem_len, int bytes_per_pixel = 2)
        : memory(smem_len + 64, 0xAA) {
        screen.map = memory.data();
        screen.xres = xres;
        screen.yres = yres;
        screen.line_length = line_length;
        screen.bytes_per_pixel = bytes_per_pixel;
        screen.fix.smem_len = static_cast<uint32_t>(smem_len);
    }
    uint16_t pixel(size_t row, size_t column) const {
        uint16_t value = 0;
        std::memcpy(&value, memory.data() + row * screen.line_length + column * 2, 2);
        return value;
    }
    // Bytes that must keep the 0xAA they started with.
    size_t untouched(size_t from, size_t to) const {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) {
            n += memory[i] == 0xAA;
        }
        return n;
    }
};

TEST(Lcd, FillsEveryVisiblePixelAndNothingElse) {
    Panel p(4, 3, 12, 36); // two pixels of padding at the end of each line
    lcd_fill_screen(&p.screen, 0x1234F800);
    for (size_t row = 0; row < 3; ++row) {
        for (size_t column = 0; column < 4; ++column) {
            EXPECT_EQ(p.pixel(row, column), 0xF800) << row << "," << column;
        }
        EXPECT_EQ(p.untouched(row * 12 + 8, row * 12 + 12), 4u) << "padding of line " << row;
    }
    EXPECT_EQ(p.untouched(36, p.memory.size()), 64u);
}

TEST(Lcd, OtherDepthsDrawNothing) {
    for (int bytes : {0, 1, 3, 4}) {
        Panel p(4, 3, 16, 48, bytes);
        lcd_fill_screen(&p.screen, 0xF800);
        EXPECT_EQ(p.untouched(0, p.memory.size()), p.memory.size()) << bytes;
    }
}

// A driver whose figures do not fit its memory: the fill stays inside the mapping.
TEST(Lcd, FillIsClippedToTheMapping) {
    Panel short_memory(4, 10, 8, 8 * 3 + 5); // room for three whole lines and a bit
    lcd_fill_screen(&short_memory.screen, 0x07E0);
    EXPECT_EQ(short_memory.pixel(2, 3), 0x07E0);
    EXPECT_EQ(short_memory.untouched(24, short_memory.memory.size()),
              short_memory.memory.size() - 24);

    Panel narrow_lines(6, 2, 8, 16); // 6 pixels claimed, 4 fit a line
    lcd_fill_screen(&narrow_lines.screen, 0x001F);
    EXPECT_EQ(narrow_lines.pixel(1, 3), 0x001F);
    EXPECT_EQ(narrow_lines.untouched(16, narrow_lines.memory.size()),
              narrow_lines.memory.size() - 16);

    Panel no_lines(4, 3, 0, 48);
    lcd_fill_screen(&no_lines.screen, 0xFFFF);
    EXPECT_EQ(no_lines.untouched(0, no_lines.memory.size()), no_lines.memory.size());
}

} // namespace
