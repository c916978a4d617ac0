// Reads a JSON array of links and writes, for each, what the URL Standard makes of it
// (node's URL is a WHATWG implementation): null when it does not parse.
import { readFileSync, writeFileSync } from 'node:fs';

const [input, output] = process.argv.slice(2);
const links = JSON.parse(readFileSync(input, 'utf8'));
const results = links.map((link) => {
  let url;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  return {
    username: url.username,
    host: url.hostname,
    port: url.port,
    query: url.search.slice(1),
    pairs: [...new URLSearchParams(url.search)],
  };
});
writeFileSync(output, JSON.stringify(results));
