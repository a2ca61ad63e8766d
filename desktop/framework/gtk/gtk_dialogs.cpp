// Message boxes, file pickers and the About box: shown without blocking the loop; each answer
// reaches its callback once, on the main thread.

#include <gtk/gtk.h>

#include <string>

#include "corvane/framework/gtk/gtk_runtime_impl.h"
#include "corvane/framework/gtk/pixbuf.h"

namespace corvane::framework::gtk {
namespace {

// Finds the window a new dialog should sit over. Null when no window of the program is active, and
// the dialog then opens without a parent. Only the list is freed, as its windows are not ours.
GtkWindow* active_toplevel() {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(list);
  return found;
}

// Turns GTK's response into an answer. Closing the window sends GTK_RESPONSE_DELETE_EVENT, which
// no case names, so it reaches the default: Ok for an Ok box, No for YesNo, Cancel for OkCancel
// and YesNoCancel. The Cancel button takes the same way.
MessageAnswer answer_for(int response, MessageButtons buttons) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return MessageAnswer::Ok;
    case GTK_RESPONSE_YES:
      return MessageAnswer::Yes;
    case GTK_RESPONSE_NO:
      return MessageAnswer::No;
    default:
      // Closing the box answers as its cancelling button would.
      return buttons == MessageButtons::Ok      ? MessageAnswer::Ok
             : buttons == MessageButtons::YesNo ? MessageAnswer::No
                                                : MessageAnswer::Cancel;
  }
}

// A button's own words with Alt + its first letter as the mnemonic, as the stock labels have.
std::string with_mnemonic(const std::string& label) {
  // GTK reads a single underscore as the mnemonic mark, so those in the label are doubled to show
  // as themselves: `Save_as` becomes `_Save__as`.
  std::string out = "_";
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

void GtkRuntime::show_message(const MessageDialog& dialog, MessageCallback callback) {
  GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
  // The text goes in through "%s" because GTK takes a printf format here; a `%` in the message
  // would otherwise be read as a conversion. GTK adds no buttons of its own, as the switch below
  // does.
  GtkWidget* box = gtk_message_dialog_new(dialog.parentless ? nullptr : active_toplevel(),
                                          GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                          "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
  switch (dialog.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel: {
      const std::string cancel =
          dialog.cancel_label ? with_mnemonic(*dialog.cancel_label) : "_Cancel";
      const std::string ok = dialog.ok_label ? with_mnemonic(*dialog.ok_label) : "_OK";
      gtk_dialog_add_buttons(GTK_DIALOG(box), cancel.c_str(), GTK_RESPONSE_CANCEL, ok.c_str(),
                             GTK_RESPONSE_OK, nullptr);
      break;
    }
    case MessageButtons::YesNo:
      gtk_dialog_add_buttons(GTK_DIALOG(box), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES,
                             nullptr);
      break;
    case MessageButtons::YesNoCancel:
      gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_No",
                             GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, nullptr);
      break;
  }
  // What the response handler needs after this method has returned. It lives on the heap and is
  // deleted by the signal connection's destroy function, when the box lets go of the handler.
  struct Pending {
    MessageCallback callback;
    MessageButtons buttons;
  };
  auto* pending = new Pending{std::move(callback), dialog.buttons};
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // The callback and the answer are taken out of `p` before the box is destroyed, since
        // destroying it releases the handler that owns `p`. Emptying the stored callback keeps a
        // second response from answering again.
        MessageCallback cb = std::move(p->callback);
        p->callback = nullptr;
        MessageAnswer answer = answer_for(response, p->buttons);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (cb) cb(answer);
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_widget_show(box);
}

void GtkRuntime::pick_files(const FileDialog& dialog, FileCallback callback) {
  // The two null labels leave the accept and cancel buttons to GTK's own wording.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      dialog.title.c_str(), dialog.without_parent ? nullptr : active_toplevel(),
      dialog.directories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, dialog.multiple);
  if (dialog.start_folder) gtk_file_chooser_set_current_folder(fc, dialog.start_folder->c_str());
  for (const FileFilter& f : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Extensions come without a dot: `png` becomes the pattern `*.png`.
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
  struct Pending {
    GtkRuntime* rt;
    FileCallback callback;
  };
  auto* pending = new Pending{this, std::move(callback)};
  // Lists the chooser as open, with a copy of its request and a pointer to the callback inside
  // `pending`. That pointer holds as long as the chooser keeps its response handler, so the entry
  // must leave the list before the chooser is released.
  choosers_.push_back({chooser, dialog, &pending->callback});
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Empty if answer_open_file_dialog has already taken the callback; the check before the
        // call then skips it.
        FileCallback call = std::move(p->callback);
        p->callback = nullptr;
        // Unlisted before the callback runs, so a callback that opens another picker or asks for
        // the open one does not meet this chooser.
        std::erase_if(p->rt->choosers_,
                      [d](const OpenChooser& c) { return GTK_NATIVE_DIALOG(c.chooser) == d; });
        std::optional<std::vector<std::filesystem::path>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Makes the optional hold a list even before any name is added. The callback can thus
          // tell an accepted choice from a cancelled one, which stays nullopt.
          paths.emplace();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* l = files; l; l = l->next) {
            paths->emplace_back(static_cast<char*>(l->data));
            // GTK hands over both the names and the list, so each string is freed here and the
            // list after the loop.
            g_free(l->data);
          }
          g_slist_free(files);
        }
        // A native chooser is not owned by GTK as a toplevel window is, so the reference from its
        // creation is dropped here. This can free `p`, which is not used afterwards.
        g_object_unref(d);
        if (call) call(std::move(paths));
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// With several pickers open this is the one opened last, the same one answer_open_file_dialog
// answers.
std::optional<FileDialog> GtkRuntime::open_file_dialog() const {
  if (choosers_.empty()) return std::nullopt;
  return choosers_.back().dialog;
}

Result<void> GtkRuntime::answer_open_file_dialog(
    std::optional<std::vector<std::filesystem::path>> paths) {
  if (choosers_.empty()) return fail("no file dialog is open");
  OpenChooser open = choosers_.back();
  choosers_.pop_back();
  // Moved out while the chooser still lives: `open.callback` points into data that goes with the
  // chooser's response handler.
  FileCallback call = std::move(*open.callback);
  *open.callback = nullptr;
  // The chooser closes as after its user's choice; its own response then finds no callback.
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open.chooser));
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open.chooser));
  // Destroying a native dialog does not release its reference, so that is done separately. The
  // callback runs last, with the chooser gone and off the list, and may open a new one.
  g_object_unref(open.chooser);
  if (call) call(std::move(paths));
  return {};
}

void GtkRuntime::show_about(const AboutMetadata& about) {
  GtkWidget* box = gtk_about_dialog_new();
  GtkAboutDialog* a = GTK_ABOUT_DIALOG(box);
  gtk_about_dialog_set_program_name(a, about.name.c_str());
  gtk_about_dialog_set_version(a, about.version.c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(a, about.copyright->c_str());
  // Without a logo of its own the box looks up the program's icon name in the icon theme, which
  // has none for us, and shows a broken image.
  GdkPixbuf* logo = context_ && context_->default_window_icon
                        ? pixbuf_of(*context_->default_window_icon)
                        : nullptr;
  if (logo) {
    gtk_about_dialog_set_logo(a, logo);
    // The dialog holds its own reference to the logo, so the one from pixbuf_of is given back.
    g_object_unref(logo);
  } else {
    gtk_about_dialog_set_logo_icon_name(a, "");
  }
  // The signal passes the box as first argument, which is all gtk_widget_destroy needs, so any
  // response closes the box.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

}  // namespace corvane::framework::gtk
