#include <windows.h>
#include <shellapi.h>

#include "stand_in_arguments.hpp"

namespace zelvo_test {

std::vector<std::string> stand_in_arguments(int, char**) {
    int count = 0;
    wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, list[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, list[i], -1, arg.data(), size, nullptr, nullptr);
        arg.pop_back();  // the terminating NUL
        args.push_back(std::move(arg));
    }
    ::LocalFree(list);
    return args;
}

}  // namespace zelvo_test
