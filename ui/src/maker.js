// The maker's addresses that the pages link to or name. Bundled into the pages
// that use them (not an asset of its own).
//
// The support address must equal the native build setting LUMENFOLD_SUPPORT_EMAIL
// (src/CMakeLists.txt): the native side names it in its own failure texts, the page
// in its Email link; a desktop test compares the two.

export const makerName = 'Marrowgate';
export const siteAddress = 'https://brackwell.net/';
export const siteDomain = 'brackwell.net';
export const privacyAddress = 'https://brackwell.net/privacy/';
export const docsAddress = 'https://brackwell.net/docs';
export const sourceAddress = 'https://gitlab.com/the-marrowgate/lumenfold';
export const supportAddress = 'support@brackwell.net';
