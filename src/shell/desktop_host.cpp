/*
 * Carries out the window's host services with GTK and GIO on the main thread. Each method first
 * reads its arguments with the host_services readers; if they fail, it replies with the error
 * text. Otherwise it replies with null or a JSON value. The open dialog and the reveal call finish
 * later, in a GTK or D-Bus callback. Their reply moves into a heap record that the callback takes
 * over and frees. A failed launch reaches the page as launch_default's error text.
 */
#include "shell/desktop_host.h"

#include <gio/gio.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/json_write.h"
#include "platform/folders.h"
#include "shell/host_services.h"

namespace quorvelin {

namespace {

// The success reply of services that return nothing: the body is the JSON text null.
CommandReply null_reply() { return CommandReply{true, "null"}; }

// Opens `uri` with its default handler; the error text on failure.
std::optional<std::string> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    // When GIO fails without a GError, a generic "cannot open" text naming the URI stands in.
    std::string text = error != nullptr ? error->message : "cannot open " + uri;
    if (error != nullptr) g_error_free(error);
    return text;
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

// "*.png" matching any letter case: "*.[pP][nN][gG]".
std::string any_case_pattern(const std::string& extension) {
    std::string out = "*.";
    for (char c : extension) {
        auto u = static_cast<unsigned char>(c);
        // Only letters are bracketed: the extension "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// Lives on the heap from the dialog's creation until its response callback, which takes ownership
// and frees it.
struct DialogCall {
    GtkFileChooserNative* dialog;
    ReplyFn reply;
};

struct RevealCall {
    std::vector<std::filesystem::path> paths;
    ReplyFn reply;
};

void reveal_by_folder(RevealCall& call) {
    std::error_code ec;
    const std::filesystem::path& first = call.paths.front();
    // Only the first path is opened. A directory is opened itself; anything else is opened through
    // its parent folder, including a path whose check fails.
    std::filesystem::path folder = std::filesystem::is_directory(first, ec) ? first : first.parent_path();
    if (auto failure = launch_default(file_uri(folder))) {
        call.reply(CommandReply{false, *failure});
    } else {
        call.reply(null_reply());
    }
}

}  // namespace

void DesktopHost::open_dialog(const Json& args, ReplyFn reply) {
    auto request = read_dialog_args(args);
    if (!request) {
        reply(CommandReply{false, request.error()});
        return;
    }
    const GtkFileChooserAction action =
        request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // An empty title is replaced by a default, one for folders and another for files.
    const std::string title = !request->title.empty() ? request->title : (request->directory ? "选择文件夹" : "选择文件");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent_, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // Filters are added only when a file is chosen; in folder mode any given filters are left out.
    if (!request->directory) {
        for (const FileFilter& item : request->filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, item.name.c_str());
            for (const std::string& extension : item.extensions) {
                gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    // The record is freed only in the response handler, so the reply stays alive while the user
    // chooses.
    auto* call = new DialogCall{dialog, std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                         std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                         std::string body = "null";
                         // Cancelling, closing the dialog, or an accepted choice without a
                         // filename all reply null, as success.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(call->dialog))) {
                                 body = write_json(Json(std::string(name)));
                                 g_free(name);
                             }
                         }
                         call->reply(CommandReply{true, body});
                         // Drops the reference gtk_file_chooser_native_new returned, after the
                         // reply has been sent.
                         g_object_unref(call->dialog);
                     }),
                     call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void DesktopHost::open_url(const Json& args, ReplyFn reply) {
    auto url = read_link_args(args);
    if (!url) {
        reply(CommandReply{false, url.error()});
        return;
    }
    if (auto failure = launch_default(*url)) {
        reply(CommandReply{false, *failure});
        return;
    }
    reply(null_reply());
}

void DesktopHost::open_path(const Json& args, ReplyFn reply) {
    // The Downloads folder is needed first, because read_open_path_args is given it to judge the
    // requested path.
    auto downloads = downloads_dir();
    if (!downloads) {
        reply(CommandReply{false, downloads.error()});
        return;
    }
    auto path = read_open_path_args(args, *downloads);
    if (!path) {
        reply(CommandReply{false, path.error()});
        return;
    }
    if (auto failure = launch_default(file_uri(*path))) {
        reply(CommandReply{false, *failure});
        return;
    }
    reply(null_reply());
}

void DesktopHost::reveal_item(const Json& args, ReplyFn reply) {
    auto paths = read_reveal_args(args);
    if (!paths) {
        reply(CommandReply{false, paths.error()});
        return;
    }
    auto* call = new RevealCall{std::move(paths).value(), std::move(reply)};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        // Without a session bus, the folder fallback runs at once and the record is freed here.
        std::unique_ptr<RevealCall> owned(call);
        reveal_by_folder(*owned);
        return;
    }
    // uris owns the strings that uri_list points into; both must live until g_variant_new has
    // copied them into the message.
    std::vector<std::string> uris;
    for (const auto& path : call->paths) uris.push_back(file_uri(path));
    std::vector<const char*> uri_list;
    for (const auto& uri : uris) uri_list.push_back(uri.c_str());
    uri_list.push_back(nullptr);
    // ShowItems takes the list of URIs and a startup id, sent empty; the call times out after 5000
    // ms.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uri_list.data(), ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer data) {
                               std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
                               GError* error = nullptr;
                               // A D-Bus failure, such as the timeout or no file manager on the
                               // bus, falls back to opening the first path's folder, so the page
                               // still gets its reply.
                               GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                               if (value != nullptr) {
                                   g_variant_unref(value);
                                   call->reply(null_reply());
                                   return;
                               }
                               g_error_free(error);
                               reveal_by_folder(*call);
                           },
                           call);
    g_object_unref(bus);
}

void DesktopHost::launch_uri(const std::string& uri) {
    // Used where no reply exists: a failure is written to standard error and nothing else.
    if (auto failure = launch_default(uri)) std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), failure->c_str());
}

}  // namespace quorvelin
