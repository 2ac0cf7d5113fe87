/*
 * Gives each data channel of a session its handler. dispatch_data_channel first counts the channel
 * against the session's budget, then asks plan_data_channel for a ChannelSetup and installs what
 * that value stands for. The decision reads only the label, the permissions and the shared auth
 * flag, and installs nothing itself, so it can be exercised without a channel. Refused channels
 * stay open with their messages discarded; only those over the budget are closed.
 */
#include "host/session/channel_dispatch.h"

#include "base/log.h"
#include "host/channels/auth_channel.h"
#include "host/channels/chat_channel.h"
#include "host/channels/clipboard_channel.h"
#include "host/channels/config_channel.h"
#include "host/channels/control_channel.h"
#include "host/channels/files_channel.h"
#include "host/channels/video_channel.h"
#include "host/files/local_files.h"
#include "host/session_base/serve_channel.h"

namespace tarvo {

ChannelSetup plan_data_channel(std::string_view label, const CapBytes& caps, std::atomic<bool>& auth_channel_taken) {
  auto info = [](std::string_view msg) { log::info(kSessionHostTarget, msg); };
  if (label == "auth") {
    // The exchange returns the old value, so of two `auth` channels arriving together exactly one
    // sees false and gets the handler. The flag is not put back here: an `auth` channel opened
    // after the first has closed is still a duplicate.
    if (!auth_channel_taken.exchange(true)) return ChannelSetup::Auth;
    info("esta sesión ya tiene un canal auth: se ignora el duplicado");
    return ChannelSetup::AuthDuplicate;
  }
  if (label == "chat") {
    // A permission is granted by the value 1 alone; 0 or 2 both count as denied. The other
    // permission checks below follow the same rule.
    if (caps.chat == 1) return ChannelSetup::Chat;
    info("chat deshabilitado para esta sesión (permiso)");
    return ChannelSetup::ChatDenied;
  }
  if (label == "video") return ChannelSetup::Video;
  if (label == "files") {
    if (caps.files == 1) return ChannelSetup::Files;
    info("transferencia de archivos deshabilitada para esta sesión (permiso)");
    return ChannelSetup::FilesDenied;
  }
  if (label == "config") return ChannelSetup::Config;
  if (label == "control") {
    if (caps.control == 1) return ChannelSetup::Control;
    info("sesión de solo-observación: el input del viewer será ignorado");
    return ChannelSetup::ControlViewOnly;
  }
  if (label == "clipboard") {
    if (caps.clipboard == 1) return ChannelSetup::Clipboard;
    info("portapapeles deshabilitado para esta sesión (permiso)");
    return ChannelSetup::ClipboardDenied;
  }
  // The label comes from the viewer, so it is logged as a field and not as part of the message.
  log::info(kSessionHostTarget, "DataChannel sin handler", {{"channel", std::string(label)}});
  return ChannelSetup::Unknown;
}

void dispatch_data_channel(SessionContext ctx, std::shared_ptr<rtc::DataChannel> channel,
                           const asio::any_io_executor& ex, const SessionServices& services) {
  const std::string label = channel->label();
  // Without a budget the number of channels is not limited. This check must stay ahead of the
  // plan: an `auth` channel turned away here has not claimed the auth flag, so a later one can
  // still authenticate.
  if (const auto& budget = ctx.channel_budget) {
    if (!budget->admit_channel()) {
      log::info(kSessionHostTarget, kTooManyChannelsLog, {{"channel", label}, {"max", budget->max_channels()}});
      channel->close();
      return;
    }
    // Counted out when it closes, whoever holds it then.
    channel->add_close_watcher([budget] { budget->channel_closed(); });
  }
  // The flag is dereferenced unconditionally, so the context must carry one whatever the label is.
  switch (plan_data_channel(label, ctx.caps, *ctx.auth_channel_taken)) {
    case ChannelSetup::Auth:
      spawn_host_auth(ex, channel, ctx.credentials, ctx.authenticated, ctx.peer);
      break;
    case ChannelSetup::Video:
      serve_video_channel(ctx, channel, ex);
      break;
    case ChannelSetup::Config:
      serve_config_channel(ctx, channel, ex, services.timings, services.config);
      break;
    case ChannelSetup::Control:
    // View-only shares the handler with full control. The difference travels in the context's
    // permissions, not in an argument, so the handler itself has to drop the input.
    case ChannelSetup::ControlViewOnly:
      serve_control_channel(ctx, channel, ex);
      break;
    case ChannelSetup::Chat:
      serve_chat_channel(ctx, channel, ex, services.timings.chat_poll);
      break;
    case ChannelSetup::Clipboard:
      serve_clipboard_channel(ctx, channel, ex, services.clipboard);
      break;
    case ChannelSetup::Files:
      serve_files_channel(ctx, channel, ex, downloads_dir());
      break;
    case ChannelSetup::AuthDuplicate:
    case ChannelSetup::ChatDenied:
    case ChannelSetup::FilesDenied:
    case ChannelSetup::ClipboardDenied:
    case ChannelSetup::Unknown:
      // Nothing installed; the channel stays open and what arrives on it is
      // discarded as it comes.
      discard_messages(channel);
      break;
  }
}

}  // namespace tarvo
