// The DirectX version line of the About box. This system has no DirectX, so
// neither probe answers and the text is empty.
#pragma once

#include <string>

inline std::string directXVersionText() { return std::string(); }
