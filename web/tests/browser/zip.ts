// The archives the tests upload are written by the build's own ZIP writer.
export { makeZip } from '../../scripts/zip';
