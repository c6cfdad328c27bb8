// The preview window against the recording backend: the class and window it
// asks for, how the window procedure treats each message, and the drawing
// call's values, including images that do not fit in the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/recording/recording_platform.h"
#include "preview/preview_window.h"
#include "store/texel_store.h"

namespace {

HINSTANCE test_instance()
{
    return reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(0x77));
}
std::intptr_t as_value(const void *pointer)
{
    return reinterpret_cast<std::intptr_t>(pointer);
}

constexpr std::intptr_t caption_and_system_menu = 0x00C80000;

MSG message_for_window(UINT message)
{
    MSG msg{};
    msg.hwnd = recorded_window();
    msg.message = message;
    return msg;
}

const recorded_call &only_call(const std::string &name)
{
    const recorded_call *found = nullptr;
    for (const recorded_call &call : recorded_calls) {
        if (call.name == name) {
            EXPECT_EQ(found, nullptr) << name << " called more than once";
            found = &call;
        }
    }
    if (found == nullptr) {
        ADD_FAILURE() << name << " not called";
        static const recorded_call none{};
        return none;
    }
    return *found;
}

class preview_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_texel_store();
        clear_recorded_calls();
    }
    void TearDown() override { reset_texel_store(); }
};

// ---- run_preview_window ------------------------------------------------------

struct window_size_case {
    std::uint32_t width;
    std::uint32_t height;
};

void PrintTo(const window_size_case &c, std::ostream *out)
{
    *out << c.width << "x" << c.height;
}

class preview_window_sizes : public preview_test, public ::testing::WithParamInterface<window_size_case> {};

// The recording backend's frame is 1 pixel at the sides and bottom and 21 on
// top, so a client area of 2w x 2h makes a window of 2w + 2 by 2h + 22.
TEST_P(preview_window_sizes, class_and_window_for_the_image)
{
    image_width = GetParam().width;
    image_height = GetParam().height;
    std::intptr_t client_width = 2 * static_cast<std::intptr_t>(image_width);
    std::intptr_t client_height = 2 * static_cast<std::intptr_t>(image_height);

    run_preview_window(test_instance(), 5);

    const recorded_call &icon = only_call("LoadIconA");
    EXPECT_EQ(icon.values, (std::vector<std::intptr_t>{as_value(test_instance())}));
    EXPECT_EQ(icon.texts, (std::vector<std::string>{"IDI_MAIN_ICON"}));
    EXPECT_EQ(only_call("LoadCursorA").values, (std::vector<std::intptr_t>{0, as_value(IDC_ARROW)}));
    // style, class and window extra bytes, instance, icon and cursor as loaded, no brush, no menu
    const recorded_call &window_class = only_call("RegisterClassA");
    EXPECT_EQ(window_class.values,
              (std::vector<std::intptr_t>{3, 0, 0, as_value(test_instance()), as_value(recorded_icon()),
                                          as_value(recorded_cursor()), 0, 0}));
    EXPECT_EQ(window_class.texts, (std::vector<std::string>{"Quenvar"}));
    EXPECT_EQ(only_call("SetRect").values, (std::vector<std::intptr_t>{0, 0, client_width, client_height}));
    EXPECT_EQ(only_call("AdjustWindowRect").values,
              (std::vector<std::intptr_t>{0, 0, client_width, client_height, caption_and_system_menu, FALSE}));
    const recorded_call &create = only_call("CreateWindowExA");
    EXPECT_EQ(create.values, (std::vector<std::intptr_t>{0, caption_and_system_menu, 99, 99, client_width + 2,
                                                         client_height + 22, 0, 0, as_value(test_instance()), 0}));
    EXPECT_EQ(create.texts, (std::vector<std::string>{"Quenvar", "Quenvar"}));
    EXPECT_EQ(only_call("ShowWindow").values, (std::vector<std::intptr_t>{as_value(recorded_window()), 5}));
    EXPECT_EQ(only_call("GetMessageA").values, (std::vector<std::intptr_t>{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(table, preview_window_sizes,
                         ::testing::Values(window_size_case{16, 16}, window_size_case{64, 3}, window_size_case{0, 0},
                                           window_size_case{32, 0}, window_size_case{600, 500}),
                         [](const ::testing::TestParamInfo<window_size_case> &case_info) {
                             return "size_" + std::to_string(case_info.param.width) + "x" +
                                    std::to_string(case_info.param.height);
                         });

// Messages reach the window procedure through DispatchMessageA until the loop
// gets 0; closing destroys the window inside the default handling of
// WM_CLOSE, and WM_DESTROY posts the quit message.
TEST_F(preview_test, loop_dispatches_until_the_window_is_closed)
{
    image_width = 2;
    image_height = 2;
    scripted_messages = {message_for_window(WM_NCPAINT), message_for_window(WM_KEYDOWN), message_for_window(WM_CLOSE)};

    run_preview_window(test_instance(), SW_SHOWDEFAULT);

    // Each message reached the window procedure once, WM_DESTROY from inside
    // the close; the frame was drawn once and the quit posted with 0.
    std::vector<std::intptr_t> handled;
    for (const recorded_call &call : recorded_calls) {
        if (call.name == "DefWindowProcA") {
            handled.push_back(call.values[1]);
        }
    }
    EXPECT_EQ(handled, (std::vector<std::intptr_t>{WM_NCPAINT, WM_KEYDOWN, WM_CLOSE, WM_DESTROY}));
    EXPECT_EQ(only_call("StretchDIBits").values[0], as_value(recorded_dc()));
    EXPECT_EQ(only_call("PostQuitMessage").values, (std::vector<std::intptr_t>{0}));
}

// ---- preview_window_proc -----------------------------------------------------

struct message_case {
    const char *name;
    UINT message;
    bool draws;           // the frame's WM_NCPAINT: the image drawn
    bool posts_quit;      // the window's end
    bool returns_default; // else 0
};

void PrintTo(const message_case &c, std::ostream *out)
{
    *out << c.name;
}

class preview_messages : public preview_test, public ::testing::WithParamInterface<message_case> {};

TEST_P(preview_messages, default_handling_first_then_own_handling)
{
    const message_case &c = GetParam();
    image_width = 4;
    image_height = 4;
    // The class is registered so that the backend can send WM_DESTROY to it.
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = preview_window_proc;
    RegisterClassA(&window_class);
    recorded_calls.clear();
    scripted_default_results = {{WM_NCPAINT, 101}, {WM_DESTROY, 102}, {WM_PAINT, 103},
                                {WM_CLOSE, 104},   {WM_KEYDOWN, 105}, {0x0001, 106}};

    LRESULT result = preview_window_proc(recorded_window(), c.message, 7, 9);

    ASSERT_FALSE(recorded_calls.empty());
    EXPECT_EQ(recorded_calls[0].name, "DefWindowProcA");
    EXPECT_EQ(recorded_calls[0].values,
              (std::vector<std::intptr_t>{as_value(recorded_window()), static_cast<std::intptr_t>(c.message), 7, 9}));
    std::vector<std::string> names = recorded_call_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "StretchDIBits"), c.draws ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "GetDC"), std::count(names.begin(), names.end(), "ReleaseDC"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "PostQuitMessage"), c.posts_quit ? 1 : 0);
    EXPECT_EQ(result, c.returns_default ? scripted_default_results[c.message] : 0);
}

INSTANTIATE_TEST_SUITE_P(table, preview_messages,
                         ::testing::Values(message_case{"ncpaint", WM_NCPAINT, true, false, false},
                                           message_case{"destroy", WM_DESTROY, false, true, true},
                                           message_case{"paint", WM_PAINT, false, false, true},
                                           message_case{"keydown", WM_KEYDOWN, false, false, true},
                                           message_case{"create", 0x0001, false, false, true},
                                           // the default handling of WM_CLOSE sends WM_DESTROY, which posts the quit
                                           message_case{"close", WM_CLOSE, false, true, true}),
                         [](const ::testing::TestParamInfo<message_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

TEST_F(preview_test, ncpaint_draws_into_the_window_dc_and_invalidates_without_erase)
{
    preview_window_proc(recorded_window(), WM_NCPAINT, 1, 0);
    EXPECT_EQ(only_call("GetDC").values, (std::vector<std::intptr_t>{as_value(recorded_window())}));
    EXPECT_EQ(only_call("StretchDIBits").values[0], as_value(recorded_dc()));
    EXPECT_EQ(only_call("InvalidateRect").values, (std::vector<std::intptr_t>{as_value(recorded_window()), 0, FALSE}));
    EXPECT_EQ(only_call("ReleaseDC").values,
              (std::vector<std::intptr_t>{as_value(recorded_window()), as_value(recorded_dc())}));
}

// ---- the drawing call --------------------------------------------------------

struct drawing_case {
    const char *name;
    std::uint32_t width;
    std::uint32_t height;
    int rows_drawn; // the image's rows that lie in the store
};

void PrintTo(const drawing_case &c, std::ostream *out)
{
    *out << c.name;
}

class preview_drawing : public preview_test, public ::testing::WithParamInterface<drawing_case> {};

// StretchDIBits gets the whole image (or the rows of it in the store) at twice
// its size, mirrored back from the bottom-up header: source y rows + 1 and
// source height -rows. Its bitmap never reaches beyond the store.
TEST_P(preview_drawing, stretch_values_and_header)
{
    const drawing_case &c = GetParam();
    image_width = c.width;
    image_height = c.height;
    for (std::uint32_t i = 0; i < texel_store_words; ++i) {
        texel_store[i] = i * 2654435761U;
    }

    preview_window_proc(recorded_window(), WM_NCPAINT, 1, 0);

    int width = static_cast<int>(c.width);
    const recorded_call &draw = only_call("StretchDIBits");
    ASSERT_EQ(draw.values.size(), 13U);
    std::vector<std::intptr_t> rectangles(draw.values.begin() + 1, draw.values.begin() + 9);
    EXPECT_EQ(rectangles, (std::vector<std::intptr_t>{0, 0, 2 * width, 2 * c.rows_drawn, 0, c.rows_drawn + 1, width,
                                                      -c.rows_drawn}));
    EXPECT_EQ(draw.values[9], as_value(texel_store));
    EXPECT_EQ(draw.values[11], DIB_RGB_COLORS);
    EXPECT_EQ(draw.values[12], static_cast<std::intptr_t>(SRCCOPY));

    BITMAPV4HEADER expected{};
    expected.bV4Size = 108;
    expected.bV4Width = width;
    expected.bV4Height = c.rows_drawn;
    expected.bV4Planes = 1;
    expected.bV4BitCount = 32;
    expected.bV4V4Compression = BI_BITFIELDS;
    expected.bV4RedMask = 0x000000FF;
    expected.bV4GreenMask = 0x0000FF00;
    expected.bV4BlueMask = 0x00FF0000;
    expected.bV4AlphaMask = 0xFF000000;
    EXPECT_EQ(std::memcmp(&last_stretch_header, &expected, sizeof expected), 0) << "header fields differ";

    // The recording backend read the whole bitmap: it lies in the store and is
    // the store's first words, unconverted.
    std::uint64_t words = static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.rows_drawn);
    EXPECT_LE(words, texel_store_words);
    ASSERT_EQ(last_stretch_frame.size(), words);
    EXPECT_TRUE(std::equal(last_stretch_frame.begin(), last_stretch_frame.end(), texel_store));
}

INSTANTIATE_TEST_SUITE_P(
    table, preview_drawing,
    ::testing::Values(drawing_case{"square_16", 16, 16, 16}, // source y 17, source height -16
                      drawing_case{"wide_5x3", 5, 3, 3}, drawing_case{"one_texel", 1, 1, 1},
                      drawing_case{"full_store", 512, 512, 512}, drawing_case{"width_limit_513x1", 513, 1, 1},
                      drawing_case{"empty_dsm_0x0", 0, 0, 0}, // zero sizes, nothing read
                      drawing_case{"empty_csv_32x0", 32, 0, 0},
                      // beyond the store: only the rows that fit are drawn
                      drawing_case{"png_600_wide", 600, 500, 436},       // 262,144 / 600
                      drawing_case{"grey_png_512x1024", 512, 1024, 512}, // 1-byte pixels read as words
                      drawing_case{"csv_longest_last_line", 1000, 300, 262},
                      drawing_case{"wider_than_store", 300000, 2, 0}),
    [](const ::testing::TestParamInfo<drawing_case> &case_info) { return std::string(case_info.param.name); });

} // namespace
