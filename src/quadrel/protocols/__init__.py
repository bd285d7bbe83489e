"""The engine protocols of the field, as lines: :mod:`.nboard` (the NBoard
GUI's protocol) and :mod:`.gtp` (the Go Text Protocol with Othello's
conventions). Both the engine's side (``quadrel nboard``, ``quadrel gtp``)
and the side that drives another engine (:mod:`quadrel.engines`) read and
write their lines here, so that each fact of a protocol has one home."""
