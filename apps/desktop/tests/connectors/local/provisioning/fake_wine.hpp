#pragma once
// Fake Wine prefixes in a temporary home folder: drive_c with its users, dosdevices links, the
// registry files and MetaTrader's data folders, laid out as Wine and the terminals leave them.
#include "support/test_support.hpp"

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::testing {

namespace fs = std::filesystem;

// UTF-16LE with a byte-order mark, as terminals write origin.txt. ASCII and two-byte UTF-8 only.
inline std::string utf16le(const std::string& utf8)
{
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0xC0 && i + 1 < utf8.size()) {
            c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
        }
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

class FakePrefix {
public:
    explicit FakePrefix(fs::path root) : m_root(std::move(root))
    {
        fs::create_directories(m_root / "drive_c" / "users" / "tester" / "AppData" / "Roaming");
        fs::create_directories(m_root / "dosdevices");
        fs::create_directory_symlink("../drive_c", m_root / "dosdevices" / "c:");
        fs::create_directory_symlink("/", m_root / "dosdevices" / "z:");
        write_file(m_root / "system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n");
        write_file(m_root / "user.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n");
    }

    const fs::path& root() const { return m_root; }
    fs::path c(const std::string& relative) const { return m_root / "drive_c" / relative; }
    fs::path roaming() const { return c("users/tester/AppData/Roaming"); }

    // An executable file (a copy of a real program, so it can also be run).
    fs::path add_executable(const std::string& relative) const
    {
        auto path = c(relative);
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        return path;
    }

    // A data folder under the roaming MetaQuotes folder whose origin.txt names the Windows folder.
    fs::path add_data_folder(const std::string& id, const std::string& windows_install, const std::string& mql = "MQL5") const
    {
        auto folder = roaming() / "MetaQuotes" / "Terminal" / id;
        fs::create_directories(folder / mql);
        write_file(folder / "origin.txt", utf16le(windows_install));
        return folder;
    }

    // An uninstall key in system.reg (HKLM) or user.reg (HKCU); values written with Wine's escapes.
    void add_uninstall(const std::string& file, const std::string& key, const std::string& body) const
    {
        std::ofstream out(m_root / file, std::ios::app | std::ios::binary);
        out << "\n[" << key << "] 1700000000\n#time=1da0000000000000\n" << body;
    }

private:
    fs::path m_root;
};

// A home folder for the test: HOME points at it and the other prefix settings are cleared; the
// earlier values come back at the end.
class FakeHome {
public:
    FakeHome()
    {
        for (const char* name : {"HOME", "WINEPREFIX", "METATRADER_WINE_PREFIXES"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", m_dir.path().c_str(), 1);
    }
    ~FakeHome()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    fs::path path() const { return m_dir.path(); }
    FakePrefix prefix(const std::string& name) const { return FakePrefix(m_dir.path() / name); }

private:
    TempDir m_dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A stand-in `wine` first on PATH that writes how it was started (working folder, WINEPREFIX, one
// "[argument]" line per argument) to a record file.
class FakeWineProgram {
public:
    FakeWineProgram()
    {
        write_file(m_bin / "wine", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$WINEPREFIX\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > "
                + record().string() + ".tmp\nmv " + record().string() + ".tmp " + record().string() + "\n");
        ::chmod((m_bin / "wine").c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_saved_path = path ? path : "";
        ::setenv("PATH", (m_bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~FakeWineProgram() { ::setenv("PATH", m_saved_path.c_str(), 1); }

    fs::path record() const { return m_bin / "record"; }
    // The record, once the started program has written it.
    std::string wait_for_record() const
    {
        for (int i = 0; i < 400 && !fs::exists(record()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return fs::exists(record()) ? read_file(record()) : std::string();
    }

private:
    TempDir m_bin;
    std::string m_saved_path;
};

// A program started under a Windows-looking name, as Wine shows a terminal it runs. By default it
// is a copy of sleep waiting a minute; the arguments and further environment entries are the
// program's own.
class StandInProcess {
public:
    StandInProcess(const fs::path& executable, const std::string& windows_argv0, const fs::path& prefix,
        std::vector<std::string> arguments = {"60"}, std::vector<std::string> environment = {})
    {
        std::vector<char*> argv {const_cast<char*>(windows_argv0.c_str())};
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        environment.push_back("WINEPREFIX=" + prefix.string());
        environment.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, executable.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        // Wait until the kernel shows the new program, not the forked parent.
        for (int i = 0; i < 400; ++i) {
            auto comm = read_file(fs::path("/proc") / std::to_string(m_pid) / "comm");
            if (comm.starts_with(executable.filename().string().substr(0, 15)))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~StandInProcess()
    {
        if (exited())
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    int pid() const { return m_pid; }
    // Reaps the program when it has ended.
    bool exited()
    {
        if (m_exited)
            return true;
        int status = 0;
        m_exited = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
        return m_exited;
    }
    // A program that left the process list may still be on its way out; this waits for its end.
    bool exits_within(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    pid_t m_pid = 0;
    bool m_exited = false;
};

}
