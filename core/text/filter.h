// Transcript clean-up: spacing and punctuation repair of a finished text, and
// the tidy that follows cutting words out of a text.
#pragma once

#include <string>
#include <string_view>

namespace kelo::filter {

// White space runs become one space, no space before , . ; : ! ?, trimmed.
std::string clean_text(std::string_view text);

// Repairs the commas and spacing left behind after words were removed.
std::string tidy_after_removal(std::string_view text);

}  // namespace kelo::filter
