# Writes take.wav, the demo's default take: an A major arpeggio with a little breath noise,
# mono, 44.1 kHz (the demo shows the rate conversion to JACK's rate), 4 s.
import math, random, struct, wave

rate = 44100
n = int(rate * 4.0)
random.seed(7)
notes = [220.0, 277.18, 329.63, 440.0, 329.63, 277.18, 246.94, 329.63]
step = n // len(notes)
out = [0.0] * n
for k, f in enumerate(notes):
    start = k * step
    for i in range(min(int(rate * 1.2), n - start)):
        t = i / rate
        env = math.exp(-3.0 * t) * min(1.0, i / 64)
        out[start + i] += 0.22 * env * sum(math.sin(2 * math.pi * f * h * t) / h ** 1.3 for h in (1, 2, 3, 4))
# The noise makes every stretch unlike every other, so the output lines up with the input.
b = 0.0
for i in range(n):
    b = 0.97 * b + 0.03 * (random.random() * 2 - 1)
    out[i] += 0.2 * b
scale = 0.5 / max(abs(x) for x in out)
w = wave.open('take.wav', 'wb')
w.setnchannels(1)
w.setsampwidth(2)
w.setframerate(rate)
w.writeframes(b''.join(struct.pack('<h', int(max(-1, min(1, x * scale)) * 32767)) for x in out))
w.close()
