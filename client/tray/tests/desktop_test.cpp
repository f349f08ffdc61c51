/*
 * Checks the parts that touch the Linux desktop: the folders derived from the environment, the
 * autostart entry, and the tests an address or folder must pass before it is opened. The autostart
 * test writes real files under the temporary folder; the rest compare returned values or only look
 * at the file system. The last test covers the fixed product names and the filling in of the
 * update address.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "core/desktop.hpp"

namespace velnor::tray {
namespace {

TEST(Desktop, FoldersAreNamedFromTheIdentifier) {
    // The members are the home folder, then the data, state and config bases. A base that is set
    // replaces the default under home completely, as the second case shows.
    const AppDirs dirs = app_dirs(DesktopEnv{"/home/u", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(dirs.data, fs::path("/home/u/.local/share/com.loomvale.velnor"));
    EXPECT_EQ(dirs.logs, fs::path("/home/u/.local/state/com.loomvale.velnor/logs"));
    EXPECT_EQ(dirs.autostart, fs::path("/home/u/.config/autostart/velnor.desktop"));

    const AppDirs xdg = app_dirs(DesktopEnv{"/home/u", "/d", "/s", "/c"});
    EXPECT_EQ(xdg.data, fs::path("/d/com.loomvale.velnor"));
    EXPECT_EQ(xdg.logs, fs::path("/s/com.loomvale.velnor/logs"));
    EXPECT_EQ(xdg.autostart, fs::path("/c/autostart/velnor.desktop"));

    // Relative XDG values are ignored; without a home there are no folders.
    const AppDirs relative = app_dirs(DesktopEnv{"/home/u", "d", "", "c"});
    EXPECT_EQ(relative.data, fs::path("/home/u/.local/share/com.loomvale.velnor"));
    const AppDirs none = app_dirs(DesktopEnv{});
    EXPECT_FALSE(none.data);
    EXPECT_FALSE(none.logs);
    EXPECT_FALSE(none.autostart);
}

TEST(Desktop, AutostartEntryQuotesTheProgram) {
    const auto plain = autostart_entry("/opt/loomvale/velnor");
    ASSERT_TRUE(plain);
    // The newlines on both sides are part of the search, so Exec must be a whole line of its own
    // with nothing after the closing quote.
    EXPECT_NE(plain->find("\nExec=\"/opt/loomvale/velnor\"\n"), std::string::npos) << *plain;
    EXPECT_TRUE(plain->starts_with("[Desktop Entry]\nType=Application\nName=Loomvale LLM\n"));

    // Quote, dollar, back quote and backslash escaped for the Exec rules,
    // then backslashes escaped again for the file's string rules; % doubled.
    const auto odd = autostart_entry("/a b/\"q\"/$x/`y`/\\z/100%");
    ASSERT_TRUE(odd);
    // One backslash in the path becomes two by the Exec rules and four in the file, which this
    // literal spells as eight. A quote becomes two backslashes and the quote.
    EXPECT_NE(odd->find("\nExec=\"/a b/\\\\\"q\\\\\"/\\\\$x/\\\\`y\\\\`/\\\\\\\\z/100%%\"\n"),
              std::string::npos)
        << *odd;
    // A line break would end the Exec line and let the rest of the path be read as another line of
    // the entry, so no entry is made.
    EXPECT_FALSE(autostart_entry("/a\nb"));
}

TEST(Desktop, AutostartRegisterAndUnregister) {
    const fs::path dir =
        fs::temp_directory_path() / ("tray-autostart-" + std::to_string(::getpid()));
    // The process id keeps parallel runs apart, but ids are reused: a folder left by an earlier
    // run would make the first check below fail.
    fs::remove_all(dir);
    const fs::path entry = dir / "autostart" / "velnor.desktop";
    EXPECT_FALSE(autostart_registered(entry));
    // Neither the folder nor its autostart subfolder exists at this point, so registering has to
    // create them.
    ASSERT_TRUE(autostart_register(entry, "/opt/velnor"));
    EXPECT_TRUE(autostart_registered(entry));
    EXPECT_TRUE(autostart_unregister(entry));
    EXPECT_FALSE(autostart_registered(entry));
    EXPECT_TRUE(autostart_unregister(entry));  // nothing to remove is fine
    fs::remove_all(dir);
}

TEST(Desktop, OnlyWebAddressesWithAHostAreOpened) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://hub.example", true},
        {"http://hub.example/n/abc?x=1&y=%20#top", true},
        {"HTTPS://Hub.Example:8443/", true},
        {"http://127.0.0.1:17080/status", true},
        {"http://[::1]:8080/", true},
        {"http://user:pw@hub.example/", true},
        {"http://", false},
        {"https:///path", false},
        {"http://:80/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://hub.example/", false},
        {"/usr/bin/xterm", false},
        {"https://hub.example:99999/", false},
        {"https://hub.example:8a/", false},
        {"https://hub example/", false},
        {"https://hub.example/a b", false},
        {"https://hub.example/%zz", false},
        {"https://hub.example/\n", false},
        {"https://hub.example/a\"b", false},
        {"https://[::1/", false},
        {"https://hub.example/#a#b", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_web_address(c.url), c.ok) << c.url;
}

TEST(Desktop, OnlyExistingFoldersAreOpened) {
    const fs::path dir = fs::temp_directory_path();
    EXPECT_TRUE(is_existing_folder(dir.string()));
    EXPECT_FALSE(is_existing_folder((dir / "no-such-folder-velnor").string()));
    // This path exists and is absolute, so only the check that it is a folder can refuse it.
    EXPECT_FALSE(is_existing_folder("/bin/sh"));  // a program
    EXPECT_FALSE(is_existing_folder("tmp"));      // relative
    EXPECT_FALSE(is_existing_folder(""));
}

TEST(AppContext, IdentityAndUpdateAddress) {
    const AppContext c =
        app_context("0.1.38", "https://dl.example/downloads/updates/{{target}}-{{arch}}.json", "k");
    EXPECT_EQ(c.product_name, "Loomvale LLM");
    EXPECT_EQ(c.identifier, "com.loomvale.velnor");
    EXPECT_EQ(c.version, "0.1.38");
    EXPECT_EQ(c.package_name, "velnor-tray");
    EXPECT_EQ(c.node_program, "velnor-node");
    // Both placeholders in double braces are replaced, {{target}} by linux and {{arch}} by x86_64,
    // and the rest of the address is kept.
    EXPECT_EQ(update_address(c), "https://dl.example/downloads/updates/linux-x86_64.json");
}

}  // namespace
}  // namespace velnor::tray
