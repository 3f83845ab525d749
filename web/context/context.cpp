// The application context, written out literally. The update host and the
// update signing key are build settings (KELO_UPDATE_HOST, KELO_UPDATE_PUBKEY).
#include "web/context/context.h"

#include "core/util/version.h"
#include "web/context/assets.h"

#ifndef KELO_UPDATE_HOST
#error "KELO_UPDATE_HOST must be set by the build"
#endif
#ifndef KELO_UPDATE_PUBKEY
#error "KELO_UPDATE_PUBKEY must be set by the build"
#endif

namespace kelo::context {

// Fills one WindowDefinition and then the AppContext that lists it, so the window must be complete
// before the record takes it. Most values are literals; the version and identifier come from
// constants, and the policy text from content_security_policy(). Each call builds a new record,
// and no state is kept between calls.
AppContext generate_context() {
    WindowDefinition main;
    main.label = "main";
    main.title = "kelo";
    main.page = "index.html";
    main.inner_size = {1160, 760};
    main.min_inner_size = {640, 480};
    main.centred = true;
    main.visible = false;
    main.title_bar = TitleBarStyle::overlay;
    main.hidden_title = true;
    main.traffic_light_position = Position{14, 20};

    AppContext ctx;
    ctx.product_name = "kelo";
    ctx.version = kVersion;
    ctx.identifier = kBundleId;
    ctx.package_name = "kelo-app";
    ctx.package_authors = "The kelo developers";
    ctx.package_description = "On-device dictation and meeting recording";
    ctx.dev_url = "http://localhost:1420/";
    // The list holds a copy of main, so a field set on main after this line would not reach the
    // record.
    ctx.windows = {main};
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    // KELO_UPDATE_HOST must expand to a quoted literal, because the compiler joins it to the
    // strings on either side.
    ctx.plugins["updater"] = nlohmann::json{
        {"endpoints", nlohmann::json::array({"https://" KELO_UPDATE_HOST "/downloads/kelo/latest.json"})},
        {"pubkey", KELO_UPDATE_PUBKEY},
    };
    ctx.content_security_policy = content_security_policy();
    return ctx;
}

}  // namespace kelo::context
