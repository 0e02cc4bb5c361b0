// The "mail-cid" scheme in a real web view on the application's context:
// a registered image loads in a page of the application's origin, an
// expired or unknown token does not, and the inline image of a thread that
// thread_get fetched from the fake Gmail service shows in its message page.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "cid_protocol/cid_protocol.h"
#include "shell/gtk_loop.h"
#include "shell/web_context.h"
#include "support/commands_fixture.h"
#include "support/test_mail.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAcct = "user@example.com";
constexpr const char* kOrigin = "quillory://localhost/";

class WebViewImages : public test::CommandsFixture {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        CommandsFixture::SetUp();
        auto context = shell::make_web_context(
            shell::WebContextOptions{root / "webkit-data", root / "webkit-cache", false, {}, cid_registry});
        ASSERT_TRUE(context) << context.error();
        context_ = *context;
        window_ = gtk_offscreen_window_new();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_FINISHED) static_cast<WebViewImages*>(self)->loaded_ = true;
                         }),
                         this);
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        if (context_) g_object_unref(context_);
        CommandsFixture::TearDown();
    }

    // Shows a document of the application's origin and waits for its load
    // (images included).
    void show(const std::string& html) {
        loaded_ = false;
        webkit_web_view_load_html(view_, html.c_str(), kOrigin);
        ASSERT_TRUE(test::spin_until([&] { return loaded_; }));
    }
    // Runs an async function body in the page; its result as JSON text.
    std::string run(const char* body, GVariant* args = nullptr) {
        std::optional<std::string> out;
        webkit_web_view_call_async_javascript_function(
            view_, body, -1, args, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto& o = *static_cast<std::optional<std::string>*>(data);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (v == nullptr) {
                    o = std::string("error: ") + (error ? error->message : "?");
                    if (error) g_error_free(error);
                    return;
                }
                char* text = jsc_value_to_json(v, 0);
                o = text != nullptr ? text : "undefined";
                g_free(text);
                g_object_unref(v);
            },
            &out);
        EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
        return out.value_or("no answer");
    }
    // The natural width of the image at `url` once loaded; -1 when it failed.
    int image_width(const std::string& url) {
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "url", g_variant_new_string(url.c_str()));
        const std::string r = run(
            "const img = new Image();"
            "const ok = await new Promise((done) => { img.onload = () => done(true); img.onerror = () => done(false);"
            "  img.src = url; });"
            "return ok ? img.naturalWidth : -1;",
            g_variant_dict_end(&args));
        return std::stoi(r);
    }
    fs::path cache_dir() { return app->directory(commands::AppDir::Cache).value(); }

    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
};

TEST_F(WebViewImages, ARegisteredImageLoadsAndAnExpiredOneDoesNot) {
    const fs::path file = cache_dir() / "attachments/acct/m1/pixel.png";
    test::write_file(file, test::pixel_png());
    const auto url = cid_registry->register_image(cache_dir(), file, "image/png");
    ASSERT_TRUE(url);

    show("<!doctype html><p>reader</p>");
    EXPECT_EQ(image_width(*url), 1);
    EXPECT_EQ(image_width(std::string(cid_protocol::kUrlPrefix) + "0f6e2b1c-2a8e-4c5e-9d3a-7b6f5e4d3c2b"), -1);

    // A new document (an image once shown is reused within its document).
    clock.advance(1801s);
    show("<!doctype html><p>reader</p>");
    EXPECT_EQ(image_width(*url), -1);
}

TEST_F(WebViewImages, AThreadsInlineImageShowsInItsMessagePage) {
    sign_in(kAcct);
    const std::string thread = google.gmail().add_message(
        kAcct, test::html_mail("<p>Logo:</p><img src=\"cid:logo@x\" alt=\"logo\">",
                               {{"logo.png", "image/png", test::pixel_png(), "logo@x"}}),
        {"INBOX"});
    exec("INSERT INTO threads (account_id, id, subject, last_message_at) VALUES ('user@example.com', '" + thread +
         "', 'Report', 0)");
    const auto r = call_driven("thread_get", {{"account", kAcct}, {"threadId", thread}});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string html = r.value["messages"][0]["html"];
    ASSERT_NE(html.find(cid_protocol::kUrlPrefix), std::string::npos) << html;

    show(html);
    EXPECT_EQ(run("return [...document.images].map((i) => [i.complete, i.naturalWidth]);"), "[[true,1]]");
}

}  // namespace
