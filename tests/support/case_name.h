// A readable test name for a case of a parameterised suite: the words of its description,
// each capitalised and run together ("gap of 45.01 s" -> "GapOf4501S").
#pragma once

#include <cctype>
#include <string>

namespace zmtest {

inline std::string case_name(const std::string& description) {
    std::string name;
    bool word_start = true;
    for (const char c : description) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name.empty() ? "Case" : name;
}

// For INSTANTIATE_TEST_SUITE_P: names each case by its `name` member.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return case_name(info.param.name);
    }
};

}  // namespace zmtest
