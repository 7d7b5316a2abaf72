# SPDX-License-Identifier: Apache-2.0
"""``python -m tovrin.prefork "module:attr"``: run one prefork child (see
:mod:`tovrin.prefork.child`)."""

import sys

from tovrin.prefork.child import main

sys.exit(main())
