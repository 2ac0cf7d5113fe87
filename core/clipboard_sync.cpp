#include "core/clipboard_sync.h"

#include <thread>

#include "base/log.h"
#include "platform/png.h"

namespace tarvo {
namespace {

// What the worker uses when the system clipboard cannot be opened: it holds
// nothing, never changes and refuses every write, with the opening's error.
class UnavailableClipboard final : public Clipboard {
 public:
  explicit UnavailableClipboard(Error why) : why_(std::move(why)) {}
  uint32_t sequence_number() override { return 0; }
  Result<std::string> get_text() override { return why_; }
  Result<RgbaBitmap> get_image() override { return why_; }
  Status set_text(std::string_view) override { return why_; }
  Status set_image(const RgbaBitmap&) override { return why_; }

 private:
  Error why_;
};

std::shared_ptr<Clipboard> open_clipboard(const ClipboardFactory& factory) {
  auto made = factory ? factory() : Result<std::shared_ptr<Clipboard>>(Error("no hay portapapeles"));
  if (made && *made) return *made;
  Error why = made ? Error("no hay portapapeles") : made.error();
  log::warn(kClipboardTarget, "no se pudo abrir el portapapeles del sistema", {{"error", why.display()}});
  return std::make_shared<UnavailableClipboard>(std::move(why));
}

}  // namespace

ClipboardSync::ClipboardSync(std::shared_ptr<Clipboard> clipboard, BlockingReceiver<ClipboardPayload> incoming,
                             AsyncSender<ClipboardPayload> outgoing, SharedFlag authenticated)
    : clipboard_(std::move(clipboard)),
      incoming_(std::move(incoming)),
      outgoing_(std::move(outgoing)),
      authenticated_(std::move(authenticated)) {}

void ClipboardSync::start() {
  auto text = clipboard_->get_text();
  last_text_ = text ? std::move(*text) : std::string();
  last_sequence_ = clipboard_->sequence_number();
}

ClipboardSync::Next ClipboardSync::pass() {
  if (auto item = incoming_.try_recv()) {
    if (authenticated_->load()) {
      apply(std::move(*item));
      // Our own write is not a local change.
      last_sequence_ = clipboard_->sequence_number();
    }
    return Next::Now;
  }
  if (incoming_.ended()) return Next::End;
  if (authenticated_->load() && !poll_clipboard()) return Next::End;
  return Next::Sleep;
}

void ClipboardSync::apply(ClipboardPayload item) {
  if (auto* text = item.get_if<ClipboardPayload::Text>()) {
    apply_text(std::move(text->text));
  } else {
    apply_image(std::get<ClipboardPayload::Image>(item.value));
  }
}

void ClipboardSync::apply_text(std::string text) {
  if (text != last_text_ && !clipboard_->set_text(text)) return;  // not pasted: it may come again
  last_text_ = std::move(text);
}

void ClipboardSync::apply_image(const ClipboardPayload::Image& image) {
  // The size written in the PNG file counts, not the one the item carries.
  auto decoded = decode_png(image.png_file);
  if (!decoded) {
    log::warn(kClipboardTarget, "imagen remota inválida (PNG)");
    return;
  }
  if (auto st = clipboard_->set_image(*decoded); !st) {
    log::warn(kClipboardTarget, "no se pudo pegar la imagen remota", {{"error", st.error().display()}});
  }
  last_text_.clear();
}

bool ClipboardSync::poll_clipboard() {
  const uint32_t s = clipboard_->sequence_number();
  if (s == last_sequence_) return true;
  bool alive = true;
  // A clipboard holding a text and an image sends the text (or nothing):
  // the image is looked at only when there is no text.
  if (auto text = clipboard_->get_text()) {
    if (!text->empty() && *text != last_text_) {
      alive = outgoing_.push(ClipboardPayload::Text{*text});
      if (alive) last_text_ = std::move(*text);
    }
  } else {
    alive = send_local_image();
  }
  // Whatever happened, this content has been looked at: a refused or
  // unreadable one is not tried again until the clipboard changes.
  last_sequence_ = s;
  return alive;
}

bool ClipboardSync::send_local_image() {
  auto image = clipboard_->get_image();
  if (!image) return true;
  if (image->pixels.size() < rgba_size(image->width, image->height)) return true;
  auto png = encode_png(image->width, image->height, image->pixels);
  if (!png) return true;
  if (png->size() > kClipboardMaxImageBytes) {
    log::warn(kClipboardTarget, "imagen del portapapeles demasiado grande: no se sincroniza",
              {{"mb", png->size() / 1048576}});
    return true;
  }
  log::info(kClipboardTarget, "imagen copiada → par",
            {{"w", image->width}, {"h", image->height}, {"kb", png->size() / 1024}});
  if (!outgoing_.push(ClipboardPayload::Image{std::move(*png), image->width, image->height})) return false;
  last_text_.clear();
  return true;
}

void clipboard_worker(BlockingReceiver<ClipboardPayload> incoming, AsyncSender<ClipboardPayload> outgoing,
                      SharedFlag authenticated, ClipboardWorkerOptions options) {
  ClipboardSync sync(open_clipboard(options.clipboard), std::move(incoming), std::move(outgoing),
                     std::move(authenticated));
  sync.start();
  for (;;) {
    switch (sync.pass()) {
      case ClipboardSync::Next::End:
        return;
      case ClipboardSync::Next::Now:
        break;
      case ClipboardSync::Next::Sleep:
        if (options.sleep) {
          options.sleep(options.poll_period);
        } else {
          std::this_thread::sleep_for(options.poll_period);
        }
        break;
    }
  }
}

}  // namespace tarvo
