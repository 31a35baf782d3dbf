#!/usr/bin/env python3
# Writes the application's own sounds (the "Kestrion" group of the sounds
# pop-up): short synthesised tones, 22,050 Hz mono 16-bit WAV. Our own work,
# under the project's licence; run it again to remake them byte for byte.
import math
import struct
import wave

RATE = 22050


def tone(parts, length):
    """parts: (start s, frequency Hz, decay per s, level); a soft attack."""
    samples = []
    for n in range(int(length * RATE)):
        t = n / RATE
        value = 0.0
        for start, frequency, decay, level in parts:
            if t < start:
                continue
            u = t - start
            attack = min(1.0, u / 0.004)
            value += level * attack * math.exp(-decay * u) * math.sin(2 * math.pi * frequency * u)
        fade = min(1.0, (length - t) / 0.02)
        samples.append(max(-1.0, min(1.0, value * fade)))
    return samples


SOUNDS = {
    "Ping": (tone([(0, 1318.5, 9, 0.55), (0, 2637, 14, 0.12)], 0.45)),
    "Chime": (tone([(0, 987.8, 7, 0.4), (0.12, 1318.5, 7, 0.4)], 0.6)),
    "Blip": (tone([(0, 880, 30, 0.5)], 0.15)),
    "Drop": (tone([(0, 660, 18, 0.5), (0.05, 440, 16, 0.35)], 0.3)),
    "Bell": (tone([(0, 523.3, 4, 0.35), (0, 1046.5, 6, 0.2), (0, 1568, 9, 0.1)], 0.9)),
}

for name, samples in SOUNDS.items():
    with wave.open(name + ".wav", "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", int(s * 32000)) for s in samples))
