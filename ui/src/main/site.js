// The product's web site, shared by the Help menu ("Lumenfold Website") and the
// update flow (its manual download and failure texts).
export const siteUrl = 'https://brackwell.net/lumenfold';
