// Records what the policy blocks, for the tests to read.
window.violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.violations.push({ directive: event.violatedDirective, uri: event.blockedURI });
});
window.mainLoaded = true;
