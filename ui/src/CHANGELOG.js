// The change history of this version, shown by Version History and compared with a
// newer release's history by the update dialog. One line per item.
export default `# Changelog

Notes for the people who write this file: under "## Unreleased", put a short headline
first, one line that says what the release is about, then lists under "### New",
"### Changed", "### Fixed", "### Breaking", "### Docs" or "### Internal", one line per
item starting with "- ". Docs and Internal stay out of the release notes, the update
dialog and the Version History window. Use \`code\` for names and **bold** sparingly.

## Unreleased

## 1.0.2 - 2026-12-04
The main window no longer flashes light in dark mode.
### Fixed
- In dark mode the main window opens on its dark background from the first frame, instead of showing a light window while the page loads.

## 1.0.1 - 2026-12-03
Settings → MCP shows each AI tool's own icon.
### Changed
- Settings → MCP shows each AI tool with the icon of its installed app, taken from the app's desktop entry.
- AI tools whose app isn't installed keep their built-in logo.
### Internal
- AI tool icons are read off the interface thread and fitted into 64 × 64.
- Icons are cached by file and modification time, so reopening Settings reads nothing again.

## 1.0.0 - 2026-12-03
Contact Support: write to us from inside the app.
### New
- **Contact Support** window: send a message with optional diagnostics, screenshots and the open image.
### Changed
- The update dialog lists the breaking changes between your version and the new one.
- Settings opens on the tab you used last.
### Fixed
- Saving while a preview is still rendering no longer cancels the save.
### Docs
- This file explains how to write release notes.
### Internal
- Support messages go over HTTPS, checked against the system's certificates.
- The install identifier is kept in the settings folder.
- Screenshots are scaled down in the page before they are attached.

## 0.9.0 - 2026-12-03
The first release.
### New
- Open PNG, JPEG, GIF, WebP, BMP and TIFF images, and HEIC and AVIF where libheif and its codec plugins are installed.
- Open an image from the Open dialog, by dropping it onto the window, or by naming it on the command line.
- **quantize**: up to 256 colors with full transparency, usually the smallest files.
- **Posterize**: keeps truecolor with fewer levels per channel, so it compresses better.
- **Blurizer**: smooths noise in flat areas and gradients, keeps edges, then posterizes.
- **Lossy filter**: nudges each pixel within a tolerance so PNG compression works better.
- **Original**: the source pixels, losslessly re-packed.
- One amount slider with twelve stops from 2 to 256 colors, and Original one step past the last.
- Type an exact number of colors, levels or tolerance.
- Dithering with an adjustable amount.
- Advanced options: quantize speed, minimum quality and a posterize floor.
- Trim fully transparent edges.
- Resize by a percentage before the method runs.
- PNG output, losslessly optimized: bit depth, color type and palette reductions and the best of several row filters.
- Three compression efforts: fast, better, and best with Zopfli.
- WebP output: lossless from the method's pixels, or lossy at a quality.
- AVIF output at a quality.
- Keep the source's DPI in saved PNG files.
- A live preview that follows every change, with the file size, the colors and the time it took.
- Optimized, Split and Original views; hold Space to see the other one.
- Split left and right or top and bottom, with a line you can drag and turn.
- Zoom to fit, to actual pixels, or to the image's natural size by its DPI.
- Fifteen preview backgrounds (checkerboards, plain colors, patterns and three photographs) or a color of your own.
- A warning when the result is larger than the original.
- File-name formats with tokens such as \`{name}\`, \`{format}\` and \`{ts:Y-m-d}\` for the name Save suggests.
- The Tokens palette and the Filename Format window explain and insert the tokens.
- Saving replaces the target file in one step, so a failed save never leaves half a file.
- **Lite** and **Pro** layouts, chosen at first launch and switchable at any time.
- Settings for the default image settings, when they apply, and the view, zoom and inspector at start.
- Keyboard shortcuts for every menu command, changeable in Settings.
- Light, dark or system color scheme.
- Color swatches or plain line icons for the view buttons.
- An MCP server, \`lumenfold --mcp\`, with the tools \`image_info\` and \`compress_image\` for AI assistants.
- Add the MCP server to nine AI tools from Settings; each configuration file is backed up before the first change.
- Switch the MCP server off in Settings or in the status bar, and AI tools' calls are refused.
- The status bar's MCP box flashes on each call and lists the latest ones.
- The MCP Log window lists every call, filtered by app, tool or file.
- Update checks at launch and every 6 hours; signed updates install now or when you quit.
- The Version History window shows the notes of every release.
- About and License windows.
### Internal
- mosslight: the palette quantizer, with a noise-weighted histogram, median cut and k-means refinement.
- brimvale: the PNG optimizer, trying reductions and filter strategies in parallel.
- One thread pool shared by both engines.
- The pages are compiled into the program and served under a strict content-security policy.
- A newer preview request cancels renders that are still running.
- Previews are cached in the page and in the open document, so stepping back shows them at once.
- Preferences are written atomically and shared by every window.
`;
