"""Python side of the sprite renderer: the sample scene, palette PNG output and the demo.

The native module `_kiln_renderer` does the rendering; this package only builds inputs for it
and stores what it returns.
"""
