// Helpers of the UCI store tests: a private config directory and small shorthands.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/uci/uci.h"

// A fresh directory under the temporary folder, removed with everything in it.
struct temp_confdir {
    std::string path;

    temp_confdir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "uci_test.XXXXXX").string();
        path = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~temp_confdir()
    {
        chmod(path.c_str(), 0755);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// A context over dir, freed at the end of the scope.
struct test_context {
    uci_context* ctx;
    explicit test_context(const temp_confdir& dir) : ctx(uci_alloc_context())
    {
        uci_set_confdir(ctx, dir.path.c_str());
    }
    ~test_context() { uci_free_context(ctx); }
    test_context(const test_context&) = delete;
    test_context& operator=(const test_context&) = delete;
};

// Imports `text` through a memory stream.
inline int import_text(uci_context* ctx, const std::string& text, const char* name, uci_package** p,
                       bool single)
{
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (text.empty())
        f = fopen("/dev/null", "r");
    int rc = uci_import(ctx, f, name, p, single);
    fclose(f);
    return rc;
}

// The text of a plain option, or "<none>" / "<list>".
inline std::string option_text(uci_context* ctx, const char* package, const char* section,
                               const char* option)
{
    uci_option* o = uci_lookup_option(
        ctx, uci_lookup_section(ctx, uci_lookup_package(ctx, package), section), option);
    if (!o)
        return "<none>";
    return o->type == UCI_TYPE_STRING ? o->value : "<list>";
}
