// The application context as the shell receives it.
#include "web/context/context.h"

#include <gtest/gtest.h>

#include "web/context/assets.h"

namespace kelo::context {
namespace {

// Builds a fresh record in each test and compares it with values written out here, so a change to
// a literal in generate_context() has to be repeated in this file. The tests cover identity and
// window, then the updater settings, then the policy, which is held against the asset table's own
// functions. The last one builds two records and compares them.
TEST(context, IdentityAndTheHiddenMainWindow) {
    const AppContext ctx = generate_context();
    EXPECT_EQ(ctx.product_name, "kelo");
    EXPECT_EQ(ctx.version, "0.1.1-alpha");
    EXPECT_EQ(ctx.identifier, "com.fernwick.kelo");
    EXPECT_EQ(ctx.package_name, "kelo-app");
    EXPECT_EQ(ctx.dev_url, "http://localhost:1420/");
    // Stops the test when the list is empty, before windows[0] is read.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowDefinition& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "kelo");
    EXPECT_EQ(w.page, "index.html");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(w.inner_size, (Size{1160, 760}));
    EXPECT_EQ(w.min_inner_size, (Size{640, 480}));
    EXPECT_FALSE(w.max_size.has_value());
    EXPECT_FALSE(w.position.has_value());
    EXPECT_TRUE(w.centred);
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(w.title_bar, TitleBarStyle::overlay);
    EXPECT_TRUE(w.hidden_title);
    // The field is optional; an unset one compares unequal to any Position, so this also proves it
    // is set.
    EXPECT_EQ(w.traffic_light_position, (Position{14, 20}));
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus && w.decorations);
    EXPECT_FALSE(w.file_drop) << "a dropped file would be opened by the view";
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top);
    EXPECT_EQ(ctx.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
}

TEST(context, UpdaterEndpointAndMinisignKey) {
    const AppContext ctx = generate_context();
    ASSERT_EQ(ctx.plugins.size(), 1u);
    // at() is needed because the record is const, and the map's operator[] would have to insert a
    // missing key.
    const nlohmann::json& updater = ctx.plugins.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    // Converting from JSON throws if the element is not a string, which fails the test.
    const std::string endpoint = updater["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/downloads/kelo/latest.json")) << endpoint;
    const std::string key = updater["pubkey"];
    EXPECT_EQ(key.size(), 152u);
    // Base64 of "untrusted comment: minisign public key <id>\n<key>\n".
    EXPECT_TRUE(key.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg")) << key;
}

TEST(context, PagesCarryThePolicyOfTheTable) {
    const AppContext ctx = generate_context();
    EXPECT_EQ(ctx.content_security_policy, content_security_policy());
    // The prefix runs into the first hash, so the script hashes must come straight after 'self'.
    EXPECT_TRUE(ctx.content_security_policy.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
    // Searches the whole text, so the keyword may not appear in any directive, not just
    // script-src.
    EXPECT_EQ(ctx.content_security_policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(ctx.content_security_policy.find("unsafe-inline"), std::string::npos);
    // Each source already carries its single quotes, so it must appear in the policy exactly as
    // stored.
    for (const CspHash& h : csp_hashes())
        EXPECT_NE(ctx.content_security_policy.find(h.source), std::string::npos);
}

TEST(context, SameRecordEachTime) {
    const AppContext a = generate_context();
    const AppContext b = generate_context();
    // AppContext has no operator==, so chosen fields are compared; the JSON values compare by
    // content.
    EXPECT_EQ(a.plugins, b.plugins);
    EXPECT_EQ(a.content_security_policy, b.content_security_policy);
    EXPECT_EQ(a.windows[0].label, b.windows[0].label);
}

}  // namespace
}  // namespace kelo::context
