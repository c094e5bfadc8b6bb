function out = literalReference(volume, searchRadius, patchRadius, filterStrength, rician)
  % A literal, scalar transcription of the filter, written independently of
  % the C++ core, with every sum formed term by term in the filter's fixed
  % order: neighbours dy, dx, dz; window and patch offsets dz, dy, dx; block
  % slots dz, dx, dy; blocks in grid order. Slow: small volumes only.
  searchRadius = fix(searchRadius);
  patchRadius = fix(patchRadius);
  nx = size(volume, 1); ny = size(volume, 2); nz = size(volume, 3);
  at = @(x, y, z) x + 1 + nx * (y + ny * z);
  meanMap = zeros(nx, ny, nz); varianceMap = zeros(nx, ny, nz);
  for z = 0:nz-1
    for y = 0:ny-1
      for x = 0:nx-1
        s = 0.0;
        for dy = -1:1
          for dx = -1:1
            for dz = -1:1
              s = s + volume(at(mirror(x + dx, nx), mirror(y + dy, ny), mirror(z + dz, nz)));
            end
          end
        end
        meanMap(at(x, y, z)) = s / 27.0;
      end
    end
  end
  for z = 0:nz-1
    for y = 0:ny-1
      for x = 0:nx-1
        m = meanMap(at(x, y, z)); s = 0.0; count = 0;
        for dy = -1:1
          for dx = -1:1
            for dz = -1:1
              xn = x + dx; yn = y + dy; zn = z + dz;
              if xn >= 0 && xn < nx && yn >= 0 && yn < ny && zn >= 0 && zn < nz
                d = volume(at(xn, yn, zn)) - m;
                s = s + d * d; count = count + 1;
              end
            end
          end
        end
        varianceMap(at(x, y, z)) = s / (count - 1);
      end
    end
  end
  bias = (filterStrength * 2.0) * filterStrength;
  estimateSum = zeros(nx, ny, nz); estimateCount = zeros(nx, ny, nz);
  side = 2 * patchRadius + 1;
  for z = 0:2:nz-1
    for y = 0:2:ny-1
      for x = 0:2:nx-1
        buffer = zeros(1, max(side^3, 0)); totalWeight = 0.0;
        cm = meanMap(at(x, y, z)); cv = varianceMap(at(x, y, z));
        if !(cm > 1e-5 && cv > 1e-5)
          if rician
            buffer = accumulate(buffer, volume, x, y, z, patchRadius, 1.0, rician);
            totalWeight = totalWeight + 1.0;
            [estimateSum, estimateCount] = aggregate(estimateSum, estimateCount, buffer, totalWeight, x, y, z, patchRadius, rician, bias);
          end
          continue;
        end
        maxWeight = 0.0;
        for dz = -searchRadius:searchRadius
          for dy = -searchRadius:searchRadius
            for dx = -searchRadius:searchRadius
              if dx == 0 && dy == 0 && dz == 0, continue; end
              cx = x + dx; cy = y + dy; cz = z + dz;
              if !(cx >= 0 && cx < nx && cy >= 0 && cy < ny && cz >= 0 && cz < nz), continue; end
              m = meanMap(at(cx, cy, cz)); v = varianceMap(at(cx, cy, cz));
              if !(m > 1e-5), continue; end
              if !(v > 1e-5), continue; end
              meanRatio = cm / m; varianceRatio = cv / v;
              if !(meanRatio > 0.95 && meanRatio < 1.0526315789473684 && varianceRatio > 0.5 && varianceRatio < 2.0)
                continue;
              end
              s = 0.0; count = 0.0;
              for pz = -patchRadius:patchRadius
                for py = -patchRadius:patchRadius
                  for px = -patchRadius:patchRadius
                    a = volume(at(mirror(x + px, nx), mirror(y + py, ny), mirror(z + pz, nz)));
                    b = volume(at(mirror(cx + px, nx), mirror(cy + py, ny), mirror(cz + pz, nz)));
                    s = s + (a - b) * (a - b); count = count + 1.0;
                  end
                end
              end
              w = exp(-((s / count) / (filterStrength * filterStrength)));
              if w > maxWeight, maxWeight = w; end
              buffer = accumulate(buffer, volume, cx, cy, cz, patchRadius, w, rician);
              totalWeight = totalWeight + w;
            end
          end
        end
        if maxWeight == 0.0, maxWeight = 1.0; end
        buffer = accumulate(buffer, volume, x, y, z, patchRadius, maxWeight, rician);
        totalWeight = totalWeight + maxWeight;
        [estimateSum, estimateCount] = aggregate(estimateSum, estimateCount, buffer, totalWeight, x, y, z, patchRadius, rician, bias);
      end
    end
  end
  out = volume;
  nonzero = estimateCount != 0;
  out(nonzero) = estimateSum(nonzero) ./ estimateCount(nonzero);
end

function j = mirror(i, n)
  if i < 0, i = -i; end
  if i >= n, i = 2 * n - i - 1; end
  j = i;
end

function buffer = accumulate(buffer, volume, x, y, z, r, weight, rician)
  [nx, ny, nz] = size(volume);
  s = volume(x + 1 + nx * (y + ny * z)); k = 1;
  for dz = -r:r
    for dx = -r:r
      for dy = -r:r
        px = x + dx; py = y + dy; pz = z + dz;
        if px >= 0 && px < nx && py >= 0 && py < ny && pz >= 0 && pz < nz
          v = volume(px + 1 + nx * (py + ny * pz));
        else
          v = s;
        end
        if rician
          buffer(k) = buffer(k) + (v * v) * weight;
        else
          buffer(k) = buffer(k) + weight * v;
        end
        k = k + 1;
      end
    end
  end
end

function [estimateSum, estimateCount] = aggregate(estimateSum, estimateCount, buffer, totalWeight, x, y, z, r, rician, bias)
  [nx, ny, nz] = size(estimateSum);
  k = 1;
  for dz = -r:r
    for dx = -r:r
      for dy = -r:r
        px = x + dx; py = y + dy; pz = z + dz;
        if px >= 0 && px < nx && py >= 0 && py < ny && pz >= 0 && pz < nz
          p = px + 1 + nx * (py + ny * pz);
          if rician
            u = buffer(k) / totalWeight - bias;
            if u > 0, e = sqrt(u); else, e = 0; end
          else
            e = buffer(k) / totalWeight;
          end
          estimateSum(p) = estimateSum(p) + e;
          estimateCount(p) = estimateCount(p) + 1.0;
        end
        k = k + 1;
      end
    end
  end
end
