/*
 * Converts a Win32 code to its HRESULT before win_error looks up its message.
 */
#include "platform/service_manager.h"

namespace tarvo {

WinError service_call_error(std::string_view call, uint32_t code) { return win_error(call, hresult_from_win32(code)); }

}  // namespace tarvo
