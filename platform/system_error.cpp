/*
 * Turns an HRESULT into the Spanish text shown and logged for it, and pairs that text with the
 * code in a WinError. Both win_error overloads go through windows_error_text, which asks
 * system_message for a fixed sentence and appends the code from hresult_hex. The lookup matches
 * whole HRESULTs, so a plain Win32 value has to pass through hresult_from_win32 first: 1060 as it
 * stands finds no message, while 0x80070424 does. Nothing here keeps state, so calls may come in
 * any order.
 */
#include "platform/system_error.h"

#include <fmt/format.h>

namespace tarvo {

std::optional<std::string> system_message(HResult h) {
  switch (h) {
    case hr::kENoInterface: return "No se admite esta interfaz.";
    case hr::kEPointer: return "Puntero no válido.";
    case hr::kEFail: return "Error no especificado.";
    case hr::kEAccessDenied: return "Acceso denegado.";
    case hr::kEHandle: return "Controlador no válido.";
    case hr::kEOutOfMemory: return "No hay suficientes recursos de memoria disponibles para completar esta operación.";
    case hr::kEInvalidArg: return "El parámetro no es correcto.";
    // Win32 codes are matched in converted form, 8 as 0x80070008; the conversion is constexpr,
    // which a case label requires. Codes 5, 6 and 87 have no label of their own because they
    // convert to the values of kEAccessDenied, kEHandle and kEInvalidArg above, and a repeated
    // value would not compile.
    case hresult_from_win32(win32::kErrorNotEnoughMemory):
      return "No hay suficiente espacio de almacenamiento para procesar este comando.";
    case hresult_from_win32(win32::kErrorInsufficientBuffer):
      return "El área de datos transferida a una llamada del sistema es demasiado pequeña.";
    case hresult_from_win32(win32::kErrorModNotFound): return "No se puede encontrar el módulo especificado.";
    case hresult_from_win32(win32::kErrorProcNotFound): return "No se encontró el proceso especificado.";
    case hresult_from_win32(win32::kErrorBusy): return "El recurso solicitado está en uso.";
    case hresult_from_win32(win32::kErrorCallNotImplemented): return "Esta función no se admite en este sistema.";
    case hresult_from_win32(win32::kErrorInvalidServiceControl):
      return "El control solicitado no es válido para este servicio.";
    case hresult_from_win32(win32::kErrorServiceRequestTimeout):
      return "El servicio no respondió a tiempo a la solicitud de inicio o de control.";
    case hresult_from_win32(win32::kErrorServiceAlreadyRunning):
      return "Ya se está ejecutando una instancia del servicio.";
    case hresult_from_win32(win32::kErrorServiceDoesNotExist):
      return "El servicio especificado no existe como servicio instalado.";
    case hresult_from_win32(win32::kErrorServiceCannotAcceptCtrl):
      return "El servicio no puede aceptar mensajes de control en este momento.";
    case hresult_from_win32(win32::kErrorServiceNotActive): return "El servicio no se ha iniciado.";
    case hresult_from_win32(win32::kErrorFailedServiceControllerConnect):
      return "El proceso del servicio no pudo conectar con el controlador de servicios.";
    case hresult_from_win32(win32::kErrorServiceMarkedForDelete):
      return "El servicio especificado se ha marcado para eliminación.";
    case hresult_from_win32(win32::kErrorServiceExists): return "El servicio especificado ya existe.";
    case hr::kDxgiInvalidCall:
      return "La aplicación realizó una llamada no válida: los parámetros de la llamada o el estado de algún "
             "objeto no eran correctos.";
    case hr::kDxgiNotFound: return "No se encontró el objeto.";
    case hr::kDxgiMoreData: return "El búfer proporcionado no es lo bastante grande para contener los datos solicitados.";
    case hr::kDxgiUnsupported: return "La interfaz de dispositivo o el nivel de característica no se admiten en este sistema.";
    case hr::kDxgiDeviceRemoved: return "La instancia del dispositivo GPU se suspendió.";
    case hr::kDxgiDeviceHung: return "El dispositivo GPU dejó de responder por comandos mal formados.";
    case hr::kDxgiDeviceReset:
      return "La GPU no responderá a más comandos; la aplicación debe volver a crear el dispositivo.";
    case hr::kDxgiDriverInternalError: return "El controlador encontró un problema y entró en estado de dispositivo quitado.";
    case hr::kDxgiNotCurrentlyAvailable: return "El recurso o la solicitud no están disponibles por ahora.";
    case hr::kDxgiModeChangeInProgress: return "Hay un cambio de modo de vídeo en curso.";
    case hr::kDxgiAccessLost: return "La interfaz de duplicación de escritorio no es válida.";
    case hr::kDxgiWaitTimeout:
      return "Transcurrió el intervalo de tiempo de espera antes de que estuviera disponible el siguiente fotograma "
             "del escritorio.";
    case hr::kDxgiSessionDisconnected: return "La sesión de Servicios de Escritorio remoto está desconectada.";
    case hr::kDxgiAccessDenied: return "No tiene los privilegios de acceso necesarios para el recurso.";
    // Zero lands here too, so a caller that may hold kOk must deal with it before asking for a
    // message.
    default: return std::nullopt;
  }
}

// Pads with zeros to eight digits, so a small code such as 5 gives 0x00000005.
std::string hresult_hex(HResult h) { return fmt::format("0x{:08X}", h); }

std::string windows_error_text(HResult h) {
  // Tested before the lookup, which has no entry for 0 and would leave only the bare 0x00000000.
  if (h == hr::kOk) {
    return fmt::format("la llamada no devolvió ningún objeto ni un código de error ({})", hresult_hex(h));
  }
  // The sentence keeps its full stop ahead of the code: 0x80070005 gives "Acceso denegado.
  // (0x80070005)".
  if (auto m = system_message(h)) return fmt::format("{} ({})", *m, hresult_hex(h));
  return hresult_hex(h);
}

// The same h goes into the text and the hr field, so callers can branch on the number while the
// log shows it. An empty prefix still leaves the leading colon and blank; the overload below
// avoids them.
WinError win_error(std::string_view prefix, HResult h) {
  return WinError{h, Error(fmt::format("{}: {}", prefix, windows_error_text(h)))};
}

WinError win_error(HResult h) { return WinError{h, Error(windows_error_text(h))}; }

}  // namespace tarvo
