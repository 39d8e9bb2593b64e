// Replaces the package's initializer, which points at a public demo document:
// the browser reads Kavrin's own document from the address Kavrin serves it at.
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "/api/v0/swagger.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [
      SwaggerUIBundle.presets.apis,
      SwaggerUIStandalonePreset
    ],
    plugins: [
      SwaggerUIBundle.plugins.DownloadUrl
    ],
    layout: "StandaloneLayout"
  });
};
