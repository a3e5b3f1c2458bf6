/** Tailwind CSS configuration of the pages' one stylesheet. */
module.exports = {
  content: ['./*.html', './pages/**/*.html', './src/**/*.js'],
  darkMode: 'class',
  theme: {
    extend: {
      fontFamily: {
        sans: ['-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'Roboto', 'sans-serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Monaco', 'Consolas', 'monospace'],
      },
      // The rest of the values the own rules rely on are Tailwind's defaults: the
      // spacing unit .25rem, radii md .375rem, lg .5rem, xl .75rem, text sizes xs
      // .75rem, sm .875rem, lg 1.125rem, and transitions of .15s cubic-bezier(.4, 0, .2, 1).
      blur: { sm: '8px' },
      backdropBlur: { sm: '8px' },
    },
  },
  plugins: [],
};
