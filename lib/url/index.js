// The entry of lib/url.js: the URL Standard's reference parser, bundled
// with its dependencies by the build.
"use strict";
const { URL, URLSearchParams } = require("whatwg-url");
module.exports = { URL, URLSearchParams };
