"""Python side of the sprite renderer: the sample scene, palette PNG output, the demo and the
batch renderer for whole sprite sets (`python3 -m kiln_renderer batch JOBFILE`).

The native module `_kiln_renderer` does the rendering; this package only builds inputs for it
and stores what it returns.
"""
