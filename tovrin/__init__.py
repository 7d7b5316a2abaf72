"""tovrin: a durable background-job queue.

The native core lives in the extension module ``tovrin._tovrin``; this
package is the thin Python layer around it.
"""

from tovrin import _tovrin  # noqa: F401  (fails loudly when not built)

__all__ = ["_tovrin"]
