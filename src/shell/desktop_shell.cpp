/*
 * Runs the window mode: one GTK window holds a WebKit view that loads the embedded page from the
 * "quorvelin" URI scheme. The page sends calls as JSON text through the "quorvelin" script message
 * handler. on_message passes core commands to invoke_dispatch and host services to host_call,
 * which uses DesktopHost for most desktop work. Replies and events from any thread are gathered in
 * an outbox and sent to the page as one script from the GTK loop. run builds everything in order
 * and blocks in gtk_main until the window is destroyed.
 */
#include "shell/desktop_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/json_write.h"
#include "platform/folders.h"
#include "shell/desktop_host.h"
#include "shell/host_services.h"
#include "shell/page_settings.h"
#include "shell/render_nodes.h"

namespace quorvelin {

namespace {

// Registered as the page's URI scheme, both secure and CORS-enabled; kPageOrigin must begin with
// it.
constexpr const char* kScheme = "quorvelin";
// Navigation whose URI starts with this stays in the view; any other target leaves it.
constexpr std::string_view kPageOrigin = "quorvelin://app/";

// A JavaScript string literal (JSON string syntax) holding `text`.
std::string js_string(std::string_view text) { return write_json(Json(std::string(text))); }

}  // namespace

// Every callback registered in run gets this Impl as its user data, so it must live as long as the
// window, the view and any pending idle callback.
struct DesktopShell::Impl {
    class Sink final : public EventSink {
    public:
        explicit Sink(Impl& impl) : impl_(impl) {}
        void emit(std::string_view event, std::string payload) override { impl_.emit_event(event, std::move(payload)); }

    private:
        Impl& impl_;
    };

    Impl(const AppContext& ctx, CommandEnv& command_env, bool automation_allowed)
        : context(ctx), env(command_env), automation(automation_allowed), sink(*this) {}

    AppContext context;
    CommandEnv& env;
    bool automation;
    Sink sink;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<DesktopHost> host;

    // Guards listening, which worker threads read in emit_event while page messages change it on
    // the main thread.
    std::mutex listen_mutex;
    // Listen count per event name; std::less<> lets emit_event look up a string_view without
    // building a string.
    std::map<std::string, int, std::less<>> listening;

    // Replies and events waiting for the main loop, in the order they were produced. One idle
    // callback sends all that have gathered as one script, so a burst of progress events from
    // worker threads costs one trip into the page, not one each.
    std::mutex outbox_mutex;
    std::vector<std::string> outbox;
    // True from the moment an idle callback is queued until drain_outbox takes the outbox, so at
    // most one drain is pending.
    bool drain_scheduled = false;

    // Any thread.
    void post_script(std::string script) {
        bool schedule = false;
        {
            std::lock_guard lock(outbox_mutex);
            outbox.push_back(std::move(script));
            // Example: three worker events are posted before the loop runs. The first sees false
            // and queues the idle callback; the next two only append, and one drain sends all
            // three.
            schedule = !drain_scheduled;
            drain_scheduled = true;
        }
        if (schedule) {
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer self) -> gboolean {
                    static_cast<Impl*>(self)->drain_outbox();
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
        }
    }

    // Main thread: WebKit is used from the GTK loop only.
    void drain_outbox() {
        std::vector<std::string> scripts;
        {
            std::lock_guard lock(outbox_mutex);
            // The outbox and the flag are cleared together under the lock, so a script posted
            // during the evaluation below schedules its own drain.
            scripts.swap(outbox);
            drain_scheduled = false;
        }
        // Scripts gathered before run has created the view are dropped, not kept for later.
        if (view == nullptr || scripts.empty()) return;
        std::string script;
        // A page handler that throws must not keep the later replies and events from the page.
        for (const std::string& line : scripts) {
            script += "try{";
            script += line;
            script += "}catch(e){console.error(e)}\n";
        }
        // The script is fired without a callback, so its result and any error outside the try
        // blocks are not seen here.
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void emit_event(std::string_view event, std::string payload) {
        {
            std::lock_guard lock(listen_mutex);
            auto it = listening.find(event);
            // An event nobody listens to, or whose count is back to zero, never becomes a script.
            if (it == listening.end() || it->second <= 0) return;
        }
        // The payload goes in as a string literal of its text, so the page receives text, not a
        // parsed value. The guard skips the call while window.__quorvelin is not set up.
        post_script("window.__quorvelin&&window.__quorvelin.emit(" + js_string(event) + "," + js_string(payload) + ")");
    }

    void set_listening(const std::string& event, bool on) {
        std::lock_guard lock(listen_mutex);
        // operator[] creates a zero count on first use, so an unlisten of an unknown name leaves a
        // zero entry.
        int& count = listening[event];
        // Counts nest: two listens and one unlisten leave 1, and the event still flows; an
        // unlisten at zero stays at zero.
        count = on ? count + 1 : (count > 0 ? count - 1 : 0);
    }

    // The reply channel of one call: any thread, once.
    ReplyFn reply_for(Json id) {
        return [this, id = std::move(id)](CommandReply reply) {
            // A successful body is already JSON text and goes as is; an error message is first
            // made a JSON string. Either way, resolve's third argument is JSON text inside a
            // string literal.
            std::string payload = reply.ok ? std::move(reply.body) : js_string(reply.body);
            // The id is written as JSON, so a number stays a number and a string a string for the
            // page to match its pending call.
            post_script("window.__quorvelin&&window.__quorvelin.resolve(" + write_json(id) + "," +
                        (reply.ok ? "true" : "false") + "," + js_string(payload) + ")");
        };
    }

    void on_message(std::string_view text) {
        auto parsed = parse_json(text);
        // Text that is not a JSON object, or has no number or string id, is dropped silently:
        // without an id there is nowhere to reply.
        if (!parsed || !parsed->is_object()) return;
        Json message = std::move(parsed).value();
        Json id = message.value("id", Json());
        if (!id.is_number() && !id.is_string()) return;
        ReplyFn reply = reply_for(id);
        auto kind = message.find("kind");
        auto cmd = message.find("cmd");
        // From here on the id is known, so every rejection is answered through the reply.
        if (kind == message.end() || !kind->is_string() || cmd == message.end() || !cmd->is_string()) {
            reply(CommandReply{false, "a call needs `kind` and `cmd` texts"});
            return;
        }
        Json args = message.value("args", Json::object());
        // Missing and explicit null args both become an empty object; other types are left to the
        // checks below.
        if (args.is_null()) args = Json::object();
        const std::string name = cmd->get<std::string>();
        if (*kind == "invoke") {
            // Only invoke insists on an object; host calls pass args to their readers as given.
            if (!args.is_object()) {
                reply(CommandReply{false, "`args` must be a JSON object"});
                return;
            }
            // invoke_dispatch takes the reply only when it handles the name. The copy answers with
            // "not found" otherwise, so an unknown name still gets a reply.
            ReplyFn keep = reply;
            if (!invoke_dispatch(name, std::move(args), std::move(reply), env)) {
                keep(CommandReply{false, unknown_command_text(name)});
            }
        } else if (*kind == "host") {
            host_call(name, args, std::move(reply));
        } else {
            // A kind other than invoke or host is refused with the same text as an unknown host
            // service.
            reply(CommandReply{false, host_refused_text(name)});
        }
    }

    void host_call(const std::string& name, const Json& args, ReplyFn reply) {
        auto service = find_host_service(name);
        if (!service) {
            reply(CommandReply{false, host_refused_text(name)});
            return;
        }
        switch (*service) {
            case HostService::app_version:
                // The version comes from the context and is sent as a JSON string.
                reply(CommandReply{true, js_string(context.version)});
                return;
            case HostService::app_settings:
                reply(CommandReply{true, page_settings_json()});
                return;
            case HostService::event_listen:
            case HostService::event_unlisten: {
                auto event = read_event_args(args);
                if (!event) {
                    reply(CommandReply{false, event.error()});
                    return;
                }
                set_listening(*event, *service == HostService::event_listen);
                reply(CommandReply{true, "null"});
                return;
            }
            case HostService::dialog_open:
                // Services that reach the desktop go to DesktopHost. It replies itself, possibly
                // later from a GTK or D-Bus callback.
                host->open_dialog(args, std::move(reply));
                return;
            case HostService::open_url:
                host->open_url(args, std::move(reply));
                return;
            case HostService::open_path:
                host->open_path(args, std::move(reply));
                return;
            case HostService::reveal_item:
                host->reveal_item(args, std::move(reply));
                return;
        }
    }

    void serve_scheme(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Without a serve function every path is not found; a null path is looked up as "/".
        std::optional<ServedAsset> asset = context.serve ? context.serve(path != nullptr ? path : "/") : std::nullopt;
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The asset's bytes move to a heap string that the GBytes frees when its last reference
        // goes. The memory stays valid while WebKit reads the stream after this function returns.
        auto* bytes_owner = new std::string(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                   [](gpointer data) { delete static_cast<std::string*>(data); }, bytes_owner);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // Only this function's references are dropped; the stream keeps its own reference to the
        // bytes.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Navigation stays on the page's own origin; links to http, https, mailto and tel go to
    // their default handler (a `_blank` link or window.open, or a link that would leave the page).
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view uri = uri_text != nullptr ? uri_text : "";
        // Only an in-view navigation may stay on the origin. A new-window request is always
        // ignored, even for the page's own URI, since no second view is ever made.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (uri.starts_with(kPageOrigin) || uri == "about:blank" || uri == "about:srcdoc")) {
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        // Only a link click or a new-window request counts as asked for by the user. A script or
        // redirect that tries to leave the page is stopped without opening anything.
        const bool by_user = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        // Example: a clicked https link is ignored in the view and, when link_allowed accepts it,
        // handed to its default handler.
        if (by_user && link_allowed(uri)) host->launch_uri(std::string(uri));
        return TRUE;
    }

    void set_window_icon() {
        auto icon = context.serve ? context.serve("/favicon.png") : std::nullopt;
        // Only a PNG favicon becomes the window icon; any other type, or no file, leaves the
        // default.
        if (!icon || icon->content_type != "image/png") return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        } else {
            // The loader is closed on the failure path too, so it is finished before it is freed.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    WebKitWebsiteDataManager* make_data_manager() {
        // The environment may supply its own folder; otherwise the platform's app data folder is
        // used.
        auto folder = env.app_data_dir ? env.app_data_dir() : app_data_dir();
        if (!folder) {
            // No home folder: the page's storage lasts as long as the window.
            return webkit_website_data_manager_new_ephemeral();
        }
        const std::string data = (*folder / "webkit").string();
        const std::string cache = (*folder / "webkit" / "cache").string();
        return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                               nullptr);
    }

    // A WebDriver session (WebKitWebDriver starts the executable with --automation) drives the
    // window's own view: the page as the user sees it, with the real shell behind it.
    void allow_automation(WebKitWebContext* web_context) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "quorvelin");
                             webkit_application_info_set_version(info, 1, 0, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                                  // Every automation session is given the existing
                                                  // view instead of a new one.
                                                  return static_cast<Impl*>(data)->view;
                                              }),
                                              self);
                         }),
                         this);
    }

    Result<int> run() {
        // The order matters: the data manager must exist before the context. The scheme, security
        // rules and automation are set on the context before any view uses it.
        WebKitWebsiteDataManager* data_manager = make_data_manager();
        WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        webkit_web_context_register_uri_scheme(
            web_context, kScheme,
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve_scheme(request); }, this,
            nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

        if (automation) allow_automation(web_context);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-received::quorvelin",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                             JSCValue* value = webkit_javascript_result_get_js_value(result);
                             if (!jsc_value_is_string(value)) return;
                             char* text = jsc_value_to_string(value);
                             static_cast<Impl*>(self)->on_message(text != nullptr ? text : "");
                             g_free(text);
                         }),
                         this);
        // This handler name matches the signal detail above. If registration fails, run ends with
        // an error before any window exists.
        if (!webkit_user_content_manager_register_script_message_handler(content, "quorvelin")) {
            return make_error("cannot register the page's message handler");
        }

        GtkWidget* view_widget = GTK_WIDGET(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        g_object_unref(web_context);
        view = WEBKIT_WEB_VIEW(view_widget);
        // Kept for the life of the process: replies may still arrive after the window closes.
        g_object_ref_sink(view);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_javascript(settings, TRUE);
        // Without a GPU, accelerated compositing runs on software GL and its shader compilation
        // delays the first paint by seconds (under Xvfb or in a virtual machine): draw without it.
        if (!render_node_present()) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) { return static_cast<Impl*>(self)->decide_policy(decision, type); }),
                         this);
        // Refusing "create" means no second view is ever opened; new-window links are handled in
        // decide_policy instead.
        g_signal_connect(view, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                         nullptr);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // host needs the window as the dialogs' parent, so it is made only here; host_call relies
        // on it being set.
        host = std::make_unique<DesktopHost>(GTK_WINDOW(window));
        const std::string title(context.window.title);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), std::string(context.window.label).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
        GdkGeometry geometry{};
        geometry.min_width = context.window.min_width;
        geometry.min_height = context.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        set_window_icon();
        gtk_container_add(GTK_CONTAINER(window), view_widget);
        // Destroying the window leaves gtk_main, and run then returns 0.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
        // Closing the view (a WebDriver session ending; scripts may not close it) closes the window.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer win) { gtk_widget_destroy(GTK_WIDGET(win)); }),
                         window);

        // The page routes by its path: "index.html" is opened as the origin's root, so that the
        // first route is "/".
        std::string page(kPageOrigin);
        if (context.window.url != "index.html") page += context.window.url;
        webkit_web_view_load_uri(view, page.c_str());
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(view_widget);
        gtk_window_present(GTK_WINDOW(window));
        gtk_main();
        return 0;
    }
};

DesktopShell::DesktopShell(const AppContext& context, CommandEnv& env, bool automation)
    : impl_(std::make_unique<Impl>(context, env, automation)) {}

DesktopShell::~DesktopShell() = default;

// The core emits into this sink; events then pass through emit_event's listen check.
EventSink& DesktopShell::events() { return impl_->sink; }

Result<int> DesktopShell::run() { return impl_->run(); }

}  // namespace quorvelin
