/*
 * Runs opengl_is_software over made-up device folders and override values and compares each
 * answer.
 */
#include "shell/gtk/host.hpp"
#include "support/test_support.hpp"

namespace tessarine {
namespace {

// Whether the window has WebKit paint on the CPU: only where OpenGL cannot be a GPU's.
TEST(SoftwareOpenGl, OnlyWithoutARenderNodeOrWhenForced)
{
    testing::TempDir dir;
    auto gpu = dir / "gpu";
    auto display_only = dir / "display-only";
    std::filesystem::create_directories(gpu);
    std::filesystem::create_directories(display_only);
    // Empty files are enough, as the cases differ only in which names exist.
    testing::write_file(gpu / "card0", "");
    testing::write_file(gpu / "renderD128", "");
    testing::write_file(display_only / "card0", "");

    struct Case {
        std::filesystem::path folder;
        const char* always_software;
        bool software;
    };
    // Unset, empty or "0" leaves the decision to the folder: with renderD128 the answer is false,
    // with card0 alone or no folder it is true. "1" gives true even beside renderD128.
    const Case cases[] = {
        {gpu, nullptr, false},
        {gpu, "", false},
        {gpu, "0", false},
        {gpu, "1", true},
        {display_only, nullptr, true},
        {dir / "missing", nullptr, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::gtk::opengl_is_software(c.folder, c.always_software), c.software)
            << c.folder << " " << (c.always_software ? c.always_software : "(unset)");
}

}
}
