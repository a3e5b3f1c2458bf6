// Sets the colour-scheme class before the first paint.
(function () {
  try {
    var stored = localStorage.getItem('lumenfold.theme');
    var dark = stored === 'dark' || (stored !== 'light' && matchMedia('(prefers-color-scheme: dark)').matches);
    document.documentElement.classList.toggle('dark', dark);
  } catch (e) {}
})();
