// The page's bundler reads a style sheet as its text (webpack.config.js).
declare module '*.css' {
  const text: string;
  export default text;
}
